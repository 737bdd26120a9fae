/*
 * Saves a basket's state as a row of basket_snapshots and puts such a row back. Creating reads the
 * configuration and settings as JSON maps but the items as finished text, compares and inserts
 * within one transaction, then prunes. Restoring parses all three bodies first and only then
 * replaces the live rows in one transaction. The overloads taking a path open a Basket and forward
 * to the overload that borrows one. The insert and upsert helpers leave the commit to their
 * caller, whereas prune_auto_snapshots commits by itself and therefore runs after the transaction
 * has ended.
 */
#include "larkspan/db/snapshots.h"

#include "larkspan/common/crypto.h"
#include "larkspan/common/errors.h"
#include "larkspan/common/value.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/exam_settings.h"
#include "larkspan/db/store.h"

namespace fs = std::filesystem;

namespace larkspan::db {

namespace {

// Both an SQL NULL and the JSON text null yield the fallback. The kind of the parsed value is not
// checked here: "[]" passes for a configuration too, and parse_snapshot_bodies must refuse it.
Json parse_body(const Value& v, const char* fallback, const char* field) {
  if (v.is_null()) return loads(fallback);
  Json j = loads_or_discarded(v.as_text());
  if (j.is_discarded()) throw ValueError(std::string("快照数据已损坏: ") + field + " 不是有效的 JSON");
  if (j.is_null()) return loads(fallback);
  return j;
}

// The items as the JSON text dumps_utf8 writes for the list of their row
// maps (Row::to_json), written straight from the stored values: a basket of
// hundreds of questions is copied once instead of three times.
std::string items_json_text(Connection& conn, int64_t& count) {
  // The rowid breaks ties between equal sort_order values, so an unchanged basket gives the same
  // text each time. The comparison of automatic snapshots depends on that.
  const std::vector<Row> rows = conn.query("SELECT * FROM basket_items ORDER BY sort_order ASC, rowid ASC");
  // An estimate for reserve only; the string still grows if it falls short. A single row of 10
  // columns, one of them a text of 100 bytes, counts 2 + (100 + 32) + 16 * 10 = 294.
  size_t size = 2;
  for (const Row& r : rows) {
    for (size_t c = 0; c < r.size(); ++c) {
      if (const auto* t = std::get_if<std::string>(&r.at(c).storage())) size += t->size() + 32;
    }
    size += 16 * r.size();
  }
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    if (i) out += ", ";
    if (r.size() == 0) {
      out += "{}";
      continue;
    }
    out += '{';
    for (size_t c = 0; c < r.size(); ++c) {
      if (c) out += ", ";
      append_json_string(out, r.names()[c], false);
      out += ": ";
      const Value::Storage& v = r.at(c).storage();
      if (const auto* n = std::get_if<int64_t>(&v)) {
        out += std::to_string(*n);
      } else if (const auto* d = std::get_if<double>(&v)) {
        append_json_float(out, *d);
      } else if (const auto* t = std::get_if<std::string>(&v)) {
        append_json_string(out, *t, false);
      } else if (const auto* b = std::get_if<Blob>(&v)) {
        // A blob is written as a JSON string of its bytes, so the text does not record that the
        // column was a blob.
        append_json_string(out, b->bytes, false);
      } else {
        out += "null";
      }
    }
    out += '}';
  }
  out += ']';
  count = static_cast<int64_t>(rows.size());
  return out;
}

}  // namespace

// An explicit null counts as missing, so it cannot override a default: {"score": null} is inserted
// by insert_item_copy as 0.
Value detail::member(const Json& obj, const char* key, const Value& fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  return Value::from_json(*it);
}

// {} and maps whose id is missing, null or "" give false. An id that is not a string passes
// whatever its value, so {"id": 0} gives true.
bool detail::config_copyable(const Json& config) {
  if (!config.is_object() || config.empty()) return false;
  auto it = config.find("id");
  if (it == config.end() || it->is_null()) return false;
  if (it->is_string()) return !it->get<std::string>().empty();
  return true;
}

// Without with_items the item list stays empty even for a full basket, so such a caller must not
// read it as an empty basket.
BasketState detail::read_basket_state(Connection& conn, bool with_items) {
  BasketState s;
  if (with_items) {
    for (const auto& r : conn.query("SELECT * FROM basket_items ORDER BY sort_order ASC, rowid ASC")) {
      s.items.push_back(r.to_json());
    }
  }
  // Several configurations may exist; the latest created_at wins, and among equal times the row
  // inserted last.
  auto cfg = conn.query_one("SELECT * FROM exam_configs ORDER BY created_at DESC, rowid DESC LIMIT 1");
  s.config = cfg ? cfg->to_json() : Json::object();
  auto row = conn.query_one("SELECT key, value, updated_at FROM basket_settings WHERE key = ?",
                            {Value(kSettingsKey)});
  s.settings = Json::object();
  if (row) {
    s.settings_row = row->to_json();
    // settings_row keeps the value as its raw text while settings gets it parsed. A row whose
    // value is NULL sets settings_row but leaves settings as {}.
    if (!(*row)["value"].is_null()) s.settings = loads((*row)["value"].as_text());
  }
  return s;
}

SnapshotBodies detail::parse_snapshot_bodies(const BasketSnapshot& snapshot) {
  // A key absent from the snapshot map becomes a null Value, which parse_body then turns into the
  // fallback.
  auto field = [&](const char* key) {
    auto it = snapshot.find(key);
    return (it == snapshot.end()) ? Value() : Value::from_json(*it);
  };
  SnapshotBodies b;
  Json items = parse_body(field("items_json"), "[]", "items_json");
  if (!items.is_array()) throw ValueError("快照数据已损坏: items_json 不是列表");
  // Entries are checked one by one, since [{}, 5] is a valid array but its second entry has no
  // members to insert. A throw here discards the entries already collected.
  for (const auto& it : items) {
    if (!it.is_object()) throw ValueError("快照数据已损坏: items_json 含有非对象的条目");
    b.items.push_back(it);
  }
  b.config = parse_body(field("config_json"), "{}", "config_json");
  if (!b.config.is_object()) throw ValueError("快照数据已损坏: config_json 不是对象");
  b.settings = parse_body(field("settings_json"), "{}", "settings_json");
  if (!b.settings.is_object()) throw ValueError("快照数据已损坏: settings_json 不是对象");
  return b;
}

// Only the ten columns named in the statement are copied; other members of the map are ignored. A
// null or empty text id gets a generated one, any other id is kept as it is.
void detail::insert_item_copy(Connection& conn, const Json& item) {
  Value id = detail::member(item, "id");
  if (id.is_null() || (id.is_text() && id.as_text().empty())) id = Value(generate_id());
  conn.execute(
      "INSERT INTO basket_items (id, question_id, source_db, question_type, sort_order, score, "
      "content_opc, content_hash, answer_opc, analysis_opc) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {id, detail::member(item, "question_id", Value("")), detail::member(item, "source_db", Value("")),
       detail::member(item, "question_type"), detail::member(item, "sort_order", Value(0)), detail::member(item, "score", Value(0)),
       detail::member(item, "content_opc"), detail::member(item, "content_hash"), detail::member(item, "answer_opc"),
       detail::member(item, "analysis_opc")});
}

void detail::insert_config_copy(Connection& conn, const Json& config, const std::optional<std::string>& created_at) {
  Value id = detail::member(config, "id");
  // Only a missing or null id is replaced. An empty text id would be kept, which is why restoring
  // asks config_copyable first.
  if (id.is_null()) id = Value(generate_id());
  auto flag = [&](const char* key) -> Value {
    auto it = config.find(key);
    if (it == config.end() || it->is_null()) return Value(0);
    return Value(static_cast<long long>(value::to_int(*it, key)));
  };
  Value when = created_at ? Value(*created_at) : detail::member(config, "created_at", Value(now_iso()));
  conn.execute(
      "INSERT INTO exam_configs (id, title, include_answer, include_analysis, answer_position, "
      "analysis_position, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {id, detail::member(config, "title", Value("")), flag("include_answer"), flag("include_analysis"),
       detail::member(config, "answer_position", Value("after")), detail::member(config, "analysis_position", Value("end")),
       when});
}

// The stored map is replaced as a whole, not merged: keys absent from `settings` are gone
// afterwards. updated_at becomes the time of this write.
void detail::upsert_settings(Connection& conn, const Json& settings) {
  conn.execute("INSERT OR REPLACE INTO basket_settings (key, value, updated_at) VALUES (?, ?, ?)",
               {Value(kSettingsKey), Value(dumps_utf8(settings)), Value(now_iso())});
}

void detail::prune_auto_snapshots(Connection& conn) {
  // The inner query filters on 'auto' as well, otherwise manual snapshots would use up places in
  // the limit. With 32 automatic rows the 2 oldest go; with 30 or fewer nothing is deleted.
  conn.execute(
      "DELETE FROM basket_snapshots WHERE snapshot_type = 'auto' AND id NOT IN (SELECT id FROM "
      "basket_snapshots WHERE snapshot_type = 'auto' ORDER BY created_at DESC, rowid DESC LIMIT ?)",
      {Value(kMaxAutoSnapshots)});
  conn.commit();
}

Json create_basket_snapshot(Basket& basket, const std::optional<std::string>& name,
                            const std::string& snapshot_type) {
  Connection& conn = basket.conn();
  RollbackOnThrow guard(conn);
  const bool is_auto = snapshot_type == "auto";
  std::string id, now;
  int64_t count = 0;
  {
    // Immediate mode takes the write lock before the first read, so no other connection can change
    // the basket between reading it, comparing it and inserting the row.
    Transaction tx(conn, Transaction::Mode::Immediate);
    BasketState s = detail::read_basket_state(conn, /*with_items=*/false);
    // items_json_text also sets `count`, which the row and the returned map use later. The text
    // sits in a parameter list so that the comparison can bind it directly.
    Params text{Value(items_json_text(conn, count))};
    if (is_auto) {
      // Compared inside SQLite: the newest body is not copied out.
      auto same = conn.query_value(
          "SELECT items_json IS NOT NULL AND items_json = ? FROM basket_snapshots "
          "ORDER BY created_at DESC, rowid DESC LIMIT 1",
          text);
      // `same` is empty when no snapshot exists yet, and 0 when the newest body is NULL, because
      // the IS NOT NULL test settles the AND. The newest snapshot of either type is compared, so
      // an automatic one right after a manual one with equal items is skipped. Configuration and
      // settings play no part.
      if (same && same->as_int() == 1) {
        tx.commit();
        return Json{{"skipped", true}};
      }
    }
    id = generate_id();
    now = now_iso();
    Params row;
    row.reserve(8);
    row.emplace_back(id);
    row.emplace_back(name);
    // Moves the items text instead of copying it. This must stay after the comparison above, which
    // still binds text[0].
    row.push_back(std::move(text[0]));
    row.emplace_back(dumps_utf8(s.config));
    row.emplace_back(dumps_utf8(s.settings));
    row.emplace_back(static_cast<long long>(count));
    row.emplace_back(snapshot_type);
    row.emplace_back(now);
    conn.execute(
        "INSERT INTO basket_snapshots (id, name, items_json, config_json, settings_json, "
        "question_count, snapshot_type, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        row);
    tx.commit();
  }
  // Runs once the block has closed and the row is committed, because pruning issues its own
  // commit. A failure here therefore leaves the new snapshot in place.
  if (is_auto) detail::prune_auto_snapshots(conn);
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name ? Json(*name) : Json(nullptr);
  out["snapshot_type"] = snapshot_type;
  out["question_count"] = count;
  out["created_at"] = now;
  return out;
}

Json create_basket_snapshot(const fs::path& stl_path, const std::optional<std::string>& name,
                            const std::string& snapshot_type) {
  Basket basket(stl_path);
  return create_basket_snapshot(basket, name, snapshot_type);
}

std::vector<Json> list_basket_snapshots(Basket& basket) {
  Connection& conn = basket.conn();
  // The columns are named so that the three JSON bodies, which can be large, are not loaded for a
  // list.
  auto rows = conn.query(
      "SELECT id, name, question_count, snapshot_type, created_at FROM basket_snapshots "
      "ORDER BY created_at DESC, rowid DESC");
  std::vector<Json> out;
  for (const auto& r : rows) out.push_back(r.to_json());
  return out;
}

std::vector<Json> list_basket_snapshots(const fs::path& stl_path) {
  Basket basket(stl_path);
  return list_basket_snapshots(basket);
}

std::optional<BasketSnapshot> get_basket_snapshot(Basket& basket, const std::string& snapshot_id) {
  Connection& conn = basket.conn();
  auto row = conn.query_one("SELECT * FROM basket_snapshots WHERE id = ?", {Value(snapshot_id)});
  if (!row) return std::nullopt;
  return row->to_json();
}

std::optional<BasketSnapshot> get_basket_snapshot(const fs::path& stl_path, const std::string& snapshot_id) {
  Basket basket(stl_path);
  return get_basket_snapshot(basket, snapshot_id);
}

bool delete_basket_snapshot(Basket& basket, const std::string& snapshot_id) {
  Connection& conn = basket.conn();
  RollbackOnThrow guard(conn);
  // The count of deleted rows is the answer: an unknown id deletes 0 rows and returns false.
  int64_t n = conn.execute("DELETE FROM basket_snapshots WHERE id = ?", {Value(snapshot_id)});
  conn.commit();
  return n > 0;
}

bool delete_basket_snapshot(const fs::path& stl_path, const std::string& snapshot_id) {
  Basket basket(stl_path);
  return delete_basket_snapshot(basket, snapshot_id);
}

std::optional<Json> restore_basket_snapshot(Basket& basket, const std::string& snapshot_id) {
  auto snap = get_basket_snapshot(basket, snapshot_id);
  if (!snap) return std::nullopt;
  // A damaged body is found here, before the basket is touched.
  SnapshotBodies b = detail::parse_snapshot_bodies(*snap);
  Connection& conn = basket.conn();
  RollbackOnThrow guard(conn);
  Transaction tx(conn, Transaction::Mode::Immediate);
  conn.execute("DELETE FROM basket_items");
  // All configurations are removed, not just the newest, so the basket ends with one at most.
  conn.execute("DELETE FROM exam_configs");
  // Items go in by the order of the body. As the table was just emptied, new rowids rise in that
  // order, and items sharing a sort_order keep their relative places.
  for (const auto& item : b.items) detail::insert_item_copy(conn, item);
  // The copy gets the time of the restore as created_at in place of the stored one. A
  // configuration without a usable id is left out, and the basket then has none.
  if (detail::config_copyable(b.config)) detail::insert_config_copy(conn, b.config, now_iso());
  if (!b.settings.empty()) {
    detail::upsert_settings(conn, b.settings);
  } else {
    // An empty map removes the row rather than storing "{}", so the basket again reads as one
    // without stored settings.
    conn.execute("DELETE FROM basket_settings WHERE key = ?", {Value(kSettingsKey)});
  }
  tx.commit();
  Json out = Json::object();
  auto name = snap->find("name");
  out["name"] = (name == snap->end() || name->is_null()) ? Json("") : *name;
  // Counted from the parsed items, not taken from the question_count column of the snapshot.
  out["question_count"] = static_cast<int64_t>(b.items.size());
  out["restored_at"] = now_iso();
  return out;
}

std::optional<Json> restore_basket_snapshot(const fs::path& stl_path, const std::string& snapshot_id) {
  Basket basket(stl_path);
  return restore_basket_snapshot(basket, snapshot_id);
}

}  // namespace larkspan::db
