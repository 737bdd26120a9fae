/*
 * Pages through a bank's change log and deletes entries from it. Both handlers settle which bank
 * is meant, let refuse_bank end the request, and only then open the handle that the db calls work
 * on. With no bank, listing succeeds with an empty page while cleanup answers an error.
 */
#include "larkspan/server/routes/metadata.h"

#include "larkspan/common/errors.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/value.h"
#include "larkspan/db/change_log.h"

namespace larkspan::server::routes {


namespace {
// Trims blanks and accepts one leading sign, so " +25 " gives 25, while an empty text, a lone sign
// or "2.5" throws ValueError. Negative values pass through.
int64_t to_int_text(const std::string& text) {
  std::string t = str::trim_ascii(text);
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  bool ok = i < t.size() && t.size() <= 19;
  for (size_t k = i; k < t.size(); ++k) ok = ok && t[k] >= '0' && t[k] <= '9';
  if (!ok) throw ValueError("invalid literal for int() with base 10: '" + text + "'");
  return std::stoll(t);
}
}  // namespace

void MetadataRoutes::change_log_list(const RouteArgs& args) {
  auto bank = resolve_db_param(args);
  if (!bank || bank->empty()) {
    Json d = Json::object();
    d["logs"] = Json::array();
    d["total"] = 0;
    return send_success(d);
  }
  std::string table = args.text("table_name"), record = args.text("record_id");
  std::optional<std::string> table_f = table.empty() ? std::nullopt : std::optional<std::string>(table);
  std::optional<std::string> record_f = record.empty() ? std::nullopt : std::optional<std::string>(record);
  // Parsed before the bank is opened, so a malformed number throws without touching it.
  int64_t limit = to_int_text(args.text("limit", "100"));
  int64_t offset = to_int_text(args.text("offset", "0"));
  if (refuse_bank(*bank, BankUse::read)) return;
  db::Bank handle(*bank, db::Bank::Open::read);
  // Counted with the same filters but without limit and offset, so total can exceed the entries in
  // logs.
  int64_t total = db::count_change_logs(handle, table_f, record_f);
  Json logs = db::list_change_logs(handle, table_f, record_f, limit, offset);
  Json d = Json::object();
  d["logs"] = logs;
  d["total"] = total;
  send_success(d);
}

void MetadataRoutes::change_log_cleanup(const RouteArgs&) {
  Json body = read_body();
  if (!body.is_object()) throw ValueError("请求体必须是 JSON 对象");
  std::optional<std::string> bank;
  if (body.contains("db_path") && value::truthy(body["db_path"])) bank = value::text_of(body["db_path"]);
  // An absent or falsy db_path falls back to the active bank, whose log is then the one cleaned.
  if (!bank) bank = get_active_db();
  if (!bank || bank->empty()) return send_error("INVALID_PARAMETER", "需要指定 db_path 参数");
  std::optional<std::string> before;
  if (body.contains("before_date") && value::truthy(body["before_date"]))
    before = value::text_of(body["before_date"]);
  if (refuse_bank(*bank, BankUse::write)) return;
  db::Bank handle(*bank, db::Bank::Open::existing);
  int64_t count = db::cleanup_change_logs(handle, before);
  Json d = Json::object();
  d["deleted_count"] = count;
  send_success(d, "已清理 " + std::to_string(count) + " 条变更日志");
}

}  // namespace larkspan::server::routes
