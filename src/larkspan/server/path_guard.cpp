#include "larkspan/server/path_guard.h"

#include <utility>
#include <vector>

#include "larkspan/common/errors.h"
#include "larkspan/common/strings.h"
#include "larkspan/platform/paths.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/db/file_head.h"
#include "larkspan/db/store_file_check.h"
#include "larkspan/db/user_config.h"
#include "larkspan/platform/same_path.h"
#include "larkspan/platform/system.h"

namespace larkspan::server {

namespace fs = std::filesystem;

fs::path resolve_path(const fs::path& p) { return platform::resolved_path(p); }

namespace {
bool same_component(const fs::path& a, const fs::path& b) {
  if constexpr (platform::kPathsIgnoreCase) return str::iequals_ascii(a.string(), b.string());
  return a == b;
}
}  // namespace

bool path_within(const fs::path& path, const fs::path& root) {
  fs::path rp = resolve_path(path), rr = resolve_path(root);
  auto pi = rp.begin();
  for (auto ri = rr.begin(); ri != rr.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator of the root
    if (pi == rp.end() || !same_component(*pi, *ri)) return false;
  }
  return true;
}

bool is_protected_path(const fs::path& path) {
  fs::path r = resolve_path(path);
  std::error_code ec;
  fs::path exe_dir = platform::executable_path().parent_path();
  if (!exe_dir.empty() && path_within(r, exe_dir)) return true;
  try {
    fs::path data = db::get_data_dir() / "data";
    if (path_within(r, data)) return true;
  } catch (...) {
    return true;  // no data directory known: refuse rather than guess
  }
  std::string name = str::to_lower_ascii(r.filename().string());
  for (const char* suffix : {".db", ".lqbx", ".stl"}) {
    for (const char* extra : {"", "-wal", "-shm", "-journal"}) {
      if (str::ends_with(name, std::string(suffix) + extra)) return true;
    }
  }
  // A database under any other name (a link, a copy named .txt): this
  // process may hold it open, and a descriptor of the route's own would cost
  // its connections their locks. Told by its header, read through SQLite.
  return db::is_sqlite_file(r);
}

namespace {
bool is_config_db(const fs::path& resolved) {
  try {
    return platform::same_path(resolved, db::DEFAULT_USER_CONFIG_PATH());
  } catch (...) {
    return false;  // no data directory known: no configuration database either
  }
}
}  // namespace

bool check_bank_path(const fs::path& path, BankUse use) {
  const std::string shown = db::path_for_message(path);
  const fs::path resolved = resolve_path(path);
  if (is_config_db(resolved)) throw ValueError("不能把用户配置数据库当作题库: " + shown);
  if (!db::named_as_bank(path) || !db::named_as_bank(resolved)) throw ValueError("题库文件必须是 .lqbx 文件: " + shown);
  const db::StoreFile found = db::check_store_file(path, db::StoreKind::bank);
  if (found == db::StoreFile::absent) {
    if (use != BankUse::create) return false;
    // A bank not made yet is made where the path names it, folder by folder.
    for (const auto& part : path)
      if (part == "..") throw ValueError("新题库的路径不能包含 \"..\": " + shown);
    return true;
  }
  if (found == db::StoreFile::blank && use != BankUse::create)
    throw ValueError("不是有效的题库文件（其中没有题库数据）: " + shown);
  std::error_code ec;
  if (use == BankUse::remove && fs::is_symlink(fs::symlink_status(path, ec)))
    throw ValueError("不能通过链接删除题库，请指定题库文件本身: " + shown);
  return true;
}

bool is_path_key(std::string_view key) {
  if (key == "path" || key == "db" || key == "source_db" || key == "last_opened_db") return true;
  for (std::string_view end : {"_path", "_paths", "_dir"})
    if (key.size() > end.size() && key.substr(key.size() - end.size()) == end) return true;
  return false;
}

bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F in UTF-8
    if (c == 0xC2 && i + 1 < text.size()) {
      auto d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

void check_path_text(std::string_view text, std::string_view name) {
  if (has_control_character(text)) throw ValueError(std::string(name) + " 包含无效的控制字符");
}

void check_body_paths(const Json& body) {
  // A stack of values still to look at, each with the path key it sits under
  // (null when none): a walk without recursion, so no nesting can exhaust the
  // thread's stack. Children go on in reverse, so that the first bad path in
  // document order is the one reported.
  std::vector<std::pair<const Json*, const std::string*>> todo{{&body, nullptr}};
  while (!todo.empty()) {
    auto [v, name] = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      if (name) check_path_text(v->get_ref<const std::string&>(), *name);
    } else if (v->is_array()) {
      for (auto it = v->rbegin(); it != v->rend(); ++it) todo.emplace_back(&*it, name);
    } else if (v->is_object()) {
      // Inside an object, the path key that applies is that object's own.
      for (auto it = v->rbegin(); it != v->rend(); ++it)
        todo.emplace_back(&it.value(), is_path_key(it.key()) ? &it.key() : nullptr);
    }
  }
}

}  // namespace larkspan::server
