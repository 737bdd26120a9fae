#include "larkspan/db/basket_exchange.h"

#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "larkspan/common/errors.h"
#include "larkspan/common/unicode.h"
#include "larkspan/common/value.h"
#include "larkspan/db/bank_copy.h"
#include "larkspan/db/basket_migrate.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/snapshots.h"
#include "larkspan/db/store.h"
#include "larkspan/db/user_config.h"
#include "larkspan/platform/same_path.h"

namespace fs = std::filesystem;

namespace larkspan::db {

namespace {

// Opens a basket file that must exist and hold the basket tables.
Connection open_basket_to_read(const fs::path& path) {
  Connection conn;
  try {
    conn = detail::open_existing(path);
  } catch (const FileNotFoundError&) {
    throw FileNotFoundError("试题篮文件不存在: " + path.string());
  } catch (const DatabaseError& e) {
    throw DatabaseError("无法打开试题篮文件 " + path.string() + ": " + e.what());
  }
  std::optional<Value> has_items;
  try {
    has_items = conn.query_value("SELECT 1 FROM sqlite_master WHERE type='table' AND name='basket_items'");
  } catch (const DatabaseError& e) {
    throw DatabaseError("无法打开试题篮文件 " + path.string() + ": " + e.what());
  }
  if (!has_items) throw DatabaseError("不是试题篮文件（缺少试题篮数据表）: " + path.string());
  return conn;
}

BasketState read_state(const fs::path& path) {
  Connection conn = open_basket_to_read(path);
  BasketState s;
  try {
    s = detail::read_basket_state(conn);
  } catch (const DatabaseError& e) {
    throw DatabaseError("无法读取试题篮文件 " + path.string() + ": " + e.what());
  }
  conn.close();
  return s;
}

// True when the existing file is a SQLite database that holds another kind of
// store (a question bank or the user-configuration database).
bool is_other_store(const fs::path& path) {
  try {
    Connection c = Connection::open_raw(path, /*read_only=*/true);
    auto v = c.query_value(
        "SELECT 1 FROM sqlite_master WHERE type='table' AND name IN ('questions', 'bank_meta', "
        "'tasks', 'plugin_settings')");
    return v.has_value();
  } catch (const std::exception&) {
    return false;  // not a database: an ordinary file that an export may replace
  }
}

void check_export_target(const fs::path& source, const fs::path& target) {
  const std::string ext = unicode::ascii_lower(target.extension().string());
  bool refused = ext == ".lqbx" || platform::same_path(source, target);
  if (!refused) {
    try {
      refused = platform::same_path(DEFAULT_BASKET_PATH(), target);
    } catch (const std::exception&) {
    }
  }
  std::error_code ec;
  if (!refused && fs::exists(target, ec)) {
    if (!fs::is_regular_file(target, ec)) {
      throw ValueError("导出目标不是文件: " + target.string());
    }
    refused = is_other_store(target);
  }
  if (refused) throw ValueError("不能导出到当前试题篮或题库文件: " + target.string());
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

fs::path side_file(const fs::path& p, const char* suffix) { return fs::path(p.string() + suffix); }

// Writes a new basket file at `target`: built complete in a temporary file in
// the same folder, then moved over the target.
template <typename Fill>
void write_basket_file(const fs::path& target, Fill fill) {
  fs::path folder = target.parent_path();
  if (!folder.empty()) fs::create_directories(folder);
  try {
    replace_database_file(target, [&](const fs::path& tmp) {
      try {
        Connection conn = detail::connect_wal(tmp, /*foreign_keys=*/false);
        conn.executescript(kStlDdl);
        {
          Transaction tx(conn, Transaction::Mode::Immediate);
          fill(conn);
          tx.commit();
        }
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)");
        conn.close();
      } catch (...) {
        remove_quietly(side_file(tmp, "-wal"));
        remove_quietly(side_file(tmp, "-shm"));
        throw;
      }
      remove_quietly(side_file(tmp, "-wal"));
      remove_quietly(side_file(tmp, "-shm"));
    });
  } catch (const fs::filesystem_error& e) {
    throw OSError(std::string("写入试题篮文件失败: ") + e.what());
  }
}

Json export_result(const fs::path& target, size_t count) {
  Json out = Json::object();
  out["target_path"] = fs::path(target).lexically_normal().make_preferred().string();
  out["question_count"] = static_cast<int64_t>(count);
  return out;
}

}  // namespace

Json preview_stl_basket(const fs::path& file_path) {
  Connection conn = open_basket_to_read(file_path);
  auto count = conn.query_value("SELECT COUNT(*) FROM basket_items");
  auto cfg_row = conn.query_one("SELECT * FROM exam_configs ORDER BY created_at DESC, rowid DESC LIMIT 1");
  auto set_row = conn.query_value("SELECT value FROM basket_settings WHERE key = 'exam_settings'");
  conn.close();
  Json config = cfg_row ? cfg_row->to_json() : Json::object();
  Json settings = Json::object();
  if (set_row && !set_row->is_null()) {
    Json parsed = loads(set_row->as_text());
    if (parsed.is_object()) settings = parsed;
  }
  Json out = Json::object();
  out["question_count"] = count ? count->as_int() : 0;
  if (settings.contains("title")) {
    out["title"] = settings["title"];
  } else if (config.contains("title") && !config["title"].is_null()) {
    out["title"] = config["title"];
  } else {
    out["title"] = "";
  }
  auto flag = [&](const char* key) {
    if (config.contains(key) && value::truthy(config[key])) return true;
    return settings.contains(key) && value::truthy(settings[key]);
  };
  out["include_answer"] = flag("include_answer");
  out["include_analysis"] = flag("include_analysis");
  return out;
}

Json export_basket_to_stl(const fs::path& stl_path, const fs::path& target_path) {
  check_export_target(stl_path, target_path);
  BasketState s = read_state(stl_path);
  write_basket_file(target_path, [&](Connection& conn) {
    for (const auto& item : s.items) detail::insert_item_copy(conn, item);
    if (!s.config.empty()) detail::insert_config_copy(conn, s.config);
    if (s.settings_row) {
      const Json& r = *s.settings_row;
      conn.execute("INSERT OR REPLACE INTO basket_settings (key, value, updated_at) VALUES (?, ?, ?)",
                   {detail::member(r, "key", Value("exam_settings")), detail::member(r, "value", Value("{}")),
                    detail::member(r, "updated_at", Value(now_iso()))});
    }
  });
  return export_result(target_path, s.items.size());
}

std::optional<Json> export_snapshot_to_stl(const fs::path& stl_path, const std::string& snapshot_id,
                                           const fs::path& target_path) {
  Connection probe = open_basket_to_read(stl_path);
  probe.close();
  auto snap = get_basket_snapshot(stl_path, snapshot_id);
  if (!snap) return std::nullopt;
  SnapshotBodies b = detail::parse_snapshot_bodies(*snap);
  check_export_target(stl_path, target_path);
  write_basket_file(target_path, [&](Connection& conn) {
    for (const auto& item : b.items) detail::insert_item_copy(conn, item);
    if (detail::config_copyable(b.config)) detail::insert_config_copy(conn, b.config);
    if (!b.settings.empty()) detail::upsert_settings(conn, b.settings);
  });
  return export_result(target_path, b.items.size());
}

Json import_basket_from_stl(const fs::path& source_path, const fs::path& target_stl_path, const std::string& mode) {
  BasketState src = read_state(source_path);
  Connection conn = open_basket_to_read(target_stl_path);
  int64_t imported = 0, skipped = 0;
  Transaction tx(conn, Transaction::Mode::Immediate);
  if (mode == "replace") {
    conn.execute("DELETE FROM basket_items");
    conn.execute("DELETE FROM exam_configs");
    for (const auto& item : src.items) detail::insert_item_copy(conn, item);
    imported = static_cast<int64_t>(src.items.size());
    if (detail::config_copyable(src.config)) detail::insert_config_copy(conn, src.config);
  } else {
    std::set<std::string> hashes;
    std::set<std::pair<std::string, std::string>> positions;
    // The hash of an item's content as hashed now (an item written before
    // may hold an older form of it), else the hash it holds.
    auto content_key = [](const Value& opc, std::string stored) {
      return !opc.is_null() && !opc.as_text().empty() ? compute_hash(opc.as_text()) : stored;
    };
    for (const auto& r : conn.query("SELECT question_id, source_db, content_hash, content_opc FROM basket_items")) {
      const std::string h = content_key(r.at(3), r.at(2).is_null() ? std::string() : r.at(2).as_text());
      if (!h.empty()) hashes.insert(h);
      positions.emplace(r.at(0).as_text(), r.at(1).as_text());
    }
    auto max_order = conn.query_value("SELECT MAX(sort_order) FROM basket_items");
    int64_t next = (max_order && !max_order->is_null() ? max_order->as_int() : 0) + 1;
    for (const auto& item : src.items) {
      const std::string hash = value::get_string(item, "content_hash");
      const std::string qid = value::get_string(item, "question_id");
      const std::string sdb = value::get_string(item, "source_db");
      const std::string key = content_key(Value(value::get_string(item, "content_opc")), hash);
      if ((!key.empty() && hashes.count(key)) || positions.count({qid, sdb})) {
        ++skipped;
        continue;
      }
      Json copy = item;
      copy["content_hash"] = hash;
      copy["sort_order"] = next;
      copy["question_id"] = qid;
      copy["source_db"] = sdb;
      detail::insert_item_copy(conn, copy);
      if (!key.empty()) hashes.insert(key);
      positions.emplace(qid, sdb);
      ++imported;
      ++next;
    }
    auto any_config = conn.query_value("SELECT 1 FROM exam_configs LIMIT 1");
    if (!any_config && detail::config_copyable(src.config)) detail::insert_config_copy(conn, src.config);
  }
  if (!src.settings.empty()) detail::upsert_settings(conn, src.settings);
  tx.commit();
  conn.close();
  Json out = Json::object();
  out["mode"] = mode;
  out["imported_count"] = imported;
  out["skipped_count"] = skipped;
  return out;
}

}  // namespace larkspan::db
