#include "larkspan/server/routes/auto_snapshot.h"

#include <filesystem>

#include "larkspan/common/logging.h"
#include "larkspan/db/bank.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/snapshots.h"

namespace larkspan::server::routes {

namespace {

// Whether the basket holds any item: one indexed probe instead of reading
// every item; a file the probe cannot read is asked through the store.
bool basket_has_items(db::Basket& basket) {
  try {
    auto v = basket.conn().query_value("SELECT EXISTS (SELECT 1 FROM basket_items)");
    return v && v->as_int() != 0;
  } catch (const std::exception&) {
    return !db::list_basket_items(basket).empty();
  }
}

}  // namespace

std::string auto_snapshot_name(const std::string& prefix, std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return prefix + "_" + buf;
}

std::optional<Json> auto_snapshot_if_needed(db::Basket& basket, const std::string& prefix) {
  try {
    const std::filesystem::path& stl_path = basket.path();
    if (stl_path.empty()) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::exists(stl_path, ec)) return std::nullopt;
    if (!basket_has_items(basket)) return std::nullopt;
    std::string name = auto_snapshot_name(prefix, std::time(nullptr));
    return db::create_basket_snapshot(basket, name, "auto");
  } catch (const std::exception& e) {
    try {
      logging::get_logger("larkspan.server")->debug("[AutoSnapshot] 自动快照创建失败，静默忽略: {}", e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<Json> auto_snapshot_if_needed(const std::string& stl_path, const std::string& prefix) {
  db::Basket basket(stl_path);
  return auto_snapshot_if_needed(basket, prefix);
}

}  // namespace larkspan::server::routes
