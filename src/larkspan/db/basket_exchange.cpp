#include "larkspan/db/basket_exchange.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/unicode.h"
#include "larkspan/common/value.h"
#include "larkspan/db/bank.h"
#include "larkspan/db/bank_copy.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/basket_migrate.h"
#include "larkspan/db/basket_pictures.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/snapshots.h"
#include "larkspan/db/store.h"
#include "larkspan/db/store_file_check.h"
#include "larkspan/db/user_config.h"
#include "larkspan/platform/same_path.h"
#include "larkspan/platform/write_target.h"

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

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.db"); }

using Picture = BasketPicture;

std::set<std::string> question_ids_of(const std::vector<Json>& items) {
  std::set<std::string> ids;
  for (const auto& item : items) {
    std::string qid = value::get_string(item, "question_id");
    if (!qid.empty()) ids.insert(std::move(qid));
  }
  return ids;
}

// The pictures a basket file made of `items` carries: the basket's own copies
// of the items' questions and, for an item whose fragments name a picture the
// basket holds no copy of, the pictures its source bank holds for the
// question that the basket lacks. A source bank that is gone or cannot be
// read adds nothing; the paper's writer names what stays missing.
std::vector<Picture> pictures_to_carry(Connection& basket, const std::vector<Json>& items) {
  std::vector<Picture> out = stored_basket_pictures(basket, question_ids_of(items));
  SourcePictures found = source_pictures(items, out, PictureTake::lacking);
  for (const auto& f : found.failures) log()->warn("读取源题库图片失败 ({}): {}", f.source_db, f.error);
  for (auto& p : found.pictures) out.push_back(std::move(p));
  return out;
}

// Writes `pictures` of the questions `ids` into the basket behind `conn`
// (inside the caller's transaction). `replace`: a picture already stored
// under the same question, bank and relationship id gives way; otherwise the
// stored one stays.
int64_t insert_pictures(Connection& conn, const std::vector<Picture>& pictures, const std::set<std::string>& ids,
                        bool replace) {
  std::vector<Params> rows;
  for (const auto& p : pictures) {
    if (!ids.count(p.question_id)) continue;
    rows.push_back({Value(p.question_id), Value(p.rid), Value(p.filename), Value(Blob{p.data}), Value(p.source_db)});
  }
  if (rows.empty()) return 0;
  conn.executemany(std::string("INSERT OR ") + (replace ? "REPLACE" : "IGNORE") +
                       " INTO basket_media (question_id, rid, filename, data, source_db) VALUES (?, ?, ?, ?, ?)",
                   rows);
  return static_cast<int64_t>(rows.size());
}

// The basket's state and, with `with_pictures`, the pictures stored for its items.
BasketState read_state(const fs::path& path, std::vector<Picture>* pictures = nullptr) {
  Connection conn = open_basket_to_read(path);
  BasketState s;
  try {
    s = detail::read_basket_state(conn);
    if (pictures) *pictures = stored_basket_pictures(conn, question_ids_of(s.items));
  } catch (const DatabaseError& e) {
    throw DatabaseError("无法读取试题篮文件 " + path.string() + ": " + e.what());
  }
  conn.close();
  return s;
}

// An export replaces only an earlier basket file: nothing else a teacher or
// another program keeps at the path (a text, a Word document, another
// program's database, a bank, the configuration, an empty file, a pipe or a
// device) is written over. A new file may have any name but a bank's.
void check_export_target(const fs::path& source, const fs::path& target) {
  const std::string shown = path_for_message(target);
  bool refused = named_as_bank(target) || named_as_bank(platform::resolved_path(target)) ||
                 platform::same_path(source, target);
  if (!refused) {
    try {
      refused = platform::same_path(DEFAULT_BASKET_PATH(), target) ||
                platform::same_path(DEFAULT_USER_CONFIG_PATH(), target);
    } catch (const std::exception&) {
    }
  }
  if (refused) throw ValueError("不能导出到当前试题篮或题库文件: " + shown);
  platform::check_write_target(target);
  StoreFile found = StoreFile::absent;
  try {
    found = check_store_file(target, StoreKind::basket);
  } catch (const ValueError& e) {
    throw ValueError(std::string("导出目标已存在且不是试题篮文件，未覆盖: ") + e.what());
  }
  if (found == StoreFile::blank)
    throw ValueError("导出目标已存在且不是试题篮文件，未覆盖: 不是有效的试题篮文件（其中没有试题篮数据）: " + shown);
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
    auto write = [&](const fs::path& tmp) {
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
    };
    replace_database_file(target, write, WrittenFor::user);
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
  BasketState s;
  std::vector<Picture> pictures;
  {
    Connection conn = open_basket_to_read(stl_path);
    try {
      s = detail::read_basket_state(conn);
      pictures = pictures_to_carry(conn, s.items);
    } catch (const DatabaseError& e) {
      throw DatabaseError("无法读取试题篮文件 " + stl_path.string() + ": " + e.what());
    }
    conn.close();
  }
  write_basket_file(target_path, [&](Connection& conn) {
    for (const auto& item : s.items) detail::insert_item_copy(conn, item);
    insert_pictures(conn, pictures, question_ids_of(s.items), true);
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
  std::vector<Picture> pictures;
  {
    Connection conn = open_basket_to_read(stl_path);
    pictures = pictures_to_carry(conn, b.items);
    conn.close();
  }
  write_basket_file(target_path, [&](Connection& conn) {
    for (const auto& item : b.items) detail::insert_item_copy(conn, item);
    insert_pictures(conn, pictures, question_ids_of(b.items), true);
    if (detail::config_copyable(b.config)) detail::insert_config_copy(conn, b.config);
    if (!b.settings.empty()) detail::upsert_settings(conn, b.settings);
  });
  return export_result(target_path, b.items.size());
}

Json import_basket_from_stl(const fs::path& source_path, const fs::path& target_stl_path, const std::string& mode) {
  std::vector<Picture> pictures;
  BasketState src = read_state(source_path, &pictures);
  Connection conn = open_basket_to_read(target_stl_path);
  std::set<std::string> imported_ids;  // questions of the items written
  int64_t imported = 0, skipped = 0;
  Transaction tx(conn, Transaction::Mode::Immediate);
  if (mode == "replace") {
    conn.execute("DELETE FROM basket_items");
    conn.execute("DELETE FROM exam_configs");
    for (const auto& item : src.items) detail::insert_item_copy(conn, item);
    imported = static_cast<int64_t>(src.items.size());
    imported_ids = question_ids_of(src.items);
    if (detail::config_copyable(src.config)) detail::insert_config_copy(conn, src.config);
  } else {
    // The basket's items by the hash of their content as hashed now (an
    // item written before may hold an older form of it), else the hash it
    // holds; a file item is skipped when it is one of them by the basket's
    // duplicate rule. The file's own items were told apart in the basket
    // they come from, so they are compared with the basket's alone.
    auto content_key = [](const Value& opc, std::string stored) {
      return !opc.is_null() && !opc.as_text().empty() ? compute_hash(opc.as_text()) : stored;
    };
    std::map<std::string, std::vector<detail::BasketQuestion>> held;
    std::set<std::pair<std::string, std::string>> positions;
    auto text = [](const Value& v) { return v.is_null() ? std::string() : v.as_text(); };
    for (const auto& r : conn.query(
             "SELECT question_id, source_db, content_hash, content_opc, answer_opc, analysis_opc FROM basket_items")) {
      const std::string h = content_key(r.at(3), text(r.at(2)));
      const std::string qid = text(r.at(0)), sdb = text(r.at(1));
      if (!h.empty())
        held[h].push_back({qid, sdb, text(r.at(3)), text(r.at(4)), text(r.at(5)),
                           detail::basket_picture_lookup(conn, qid, sdb)});
      positions.emplace(qid, sdb);
    }
    auto file_pictures = [&pictures](const std::string& qid, const std::string& sdb) -> ImageLookup {
      const std::string key = norm_path_key(sdb);
      return [&pictures, qid, key](const std::string& rid) -> std::optional<std::string> {
        std::optional<std::string> found;
        for (const auto& p : pictures) {
          if (p.question_id != qid || p.rid != rid) continue;
          if (detail::same_bank(p.source_db, key)) return p.data;
          if (p.source_db.empty()) found = p.data;
        }
        return found;
      };
    };
    auto max_order = conn.query_value("SELECT MAX(sort_order) FROM basket_items");
    int64_t next = (max_order && !max_order->is_null() ? max_order->as_int() : 0) + 1;
    for (const auto& item : src.items) {
      const std::string hash = value::get_string(item, "content_hash");
      const std::string qid = value::get_string(item, "question_id");
      const std::string sdb = value::get_string(item, "source_db");
      const std::string key = content_key(Value(value::get_string(item, "content_opc")), hash);
      bool duplicate = positions.count({qid, sdb}) > 0;
      if (!duplicate && !key.empty()) {
        auto alike = held.find(key);
        if (alike != held.end()) {
          const detail::BasketQuestion incoming{qid, sdb, value::get_string(item, "content_opc"),
                                                value::get_string(item, "answer_opc"),
                                                value::get_string(item, "analysis_opc"), file_pictures(qid, sdb)};
          for (const auto& h : alike->second) duplicate = duplicate || detail::same_basket_question(incoming, h);
        }
      }
      if (duplicate) {
        ++skipped;
        continue;
      }
      Json copy = item;
      copy["content_hash"] = hash;
      copy["sort_order"] = next;
      copy["question_id"] = qid;
      copy["source_db"] = sdb;
      detail::insert_item_copy(conn, copy);
      if (!qid.empty()) imported_ids.insert(qid);
      positions.emplace(qid, sdb);
      ++imported;
      ++next;
    }
    auto any_config = conn.query_value("SELECT 1 FROM exam_configs LIMIT 1");
    if (!any_config && detail::config_copyable(src.config)) detail::insert_config_copy(conn, src.config);
  }
  if (!src.settings.empty()) detail::upsert_settings(conn, src.settings);
  // The file's pictures of the items written: a replacing import's are the
  // basket's now; a merge keeps a picture the basket already holds.
  insert_pictures(conn, pictures, imported_ids, mode == "replace");
  tx.commit();
  conn.close();
  Json out = Json::object();
  out["mode"] = mode;
  out["imported_count"] = imported;
  out["skipped_count"] = skipped;
  return out;
}

}  // namespace larkspan::db
