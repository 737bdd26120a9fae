/*
 * Turns the banks folder into a list of JSON entries and edits or deletes single banks. A listing
 * filters files by name, then by link target and content, reads each one's bank_meta, sorts the
 * entries and finally lays the user's order over them. The writers gather key and value pairs,
 * store them through write_meta, then read the bank again, so their answer shows what is stored
 * and not what was asked. Nothing is kept between calls, so each listing reflects the disk at that
 * moment.
 */
#include "larkspan/db/bank_library.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "larkspan/common/errors.h"
#include "larkspan/common/unicode.h"
#include "larkspan/common/value.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/db/settings.h"
#include "larkspan/db/store.h"
#include "larkspan/db/store_file_check.h"
#include "larkspan/platform/same_path.h"

namespace fs = std::filesystem;

namespace larkspan::db {

namespace {

std::string meta_text(const Json& meta, const char* key) {
  auto it = meta.find(key);
  if (it == meta.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : value::text_of(*it);
}

// A stored empty string counts as present here, while meta_text gives "" for both cases.
// register_bank needs the difference to choose between a stored value and its argument.
bool meta_has(const Json& meta, const char* key) {
  auto it = meta.find(key);
  return it != meta.end() && !it->is_null();
}

int64_t meta_int(const Json& meta, const char* key) {
  if (!meta_has(meta, key)) return 0;
  return value::try_int(meta.at(key)).value_or(0);
}

bool has_bank_extension(const fs::path& p) {
  return unicode::ascii_lower(p.extension().string()) == ".lqbx";
}

// The name is given as stored, with no fallback to the file name such as scan_banks makes.
Json summary(const fs::path& path, const Json& meta) {
  Json out = Json::object();
  out["path"] = path.string();
  out["name"] = meta_text(meta, "name");
  out["subject"] = meta_text(meta, "description");
  out["is_pinned"] = meta_int(meta, "is_pinned");
  out["last_opened_at"] = meta_text(meta, "last_opened_at");
  return out;
}

// The user's order laid over `entries`; the order is unchanged on any failure.
std::vector<BankEntry> apply_user_order(std::vector<BankEntry> entries, const fs::path& settings_db) {
  // Reading the setting and parsing its JSON can both throw; a damaged order must cost only the
  // order, not the listing.
  try {
    auto order_text = get_setting("bank_order", settings_db);
    if (!order_text || order_text->empty()) return entries;
    Json order = loads(*order_text);
    if (!order.is_array() || order.empty()) return entries;
    // One nested array or object voids the whole order, while a number or other plain value is
    // merely skipped in the loop below.
    for (const auto& el : order) {
      if (el.is_array() || el.is_object()) return entries;
    }
    // Marks entries already placed, so a path repeated in the order appears once. With entries A,
    // B, C and the order ["C", "X", "C"], the result is C, A, B: X is unknown and the second C is
    // taken.
    std::vector<bool> taken(entries.size(), false);
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i]["path"].get<std::string>(), i);
    std::vector<BankEntry> out;
    for (const auto& el : order) {
      if (!el.is_string()) continue;
      auto it = index.find(el.get<std::string>());
      if (it == index.end() || taken[it->second]) continue;
      taken[it->second] = true;
      // Copied, not moved: the catch below returns `entries`, which must still be whole if a later
      // step throws.
      out.push_back(entries[it->second]);
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!taken[i]) out.push_back(entries[i]);
    }
    return out;
  } catch (const std::exception&) {
    return entries;
  }
}

}  // namespace

std::vector<BankEntry> scan_banks(const fs::path& data_dir, const fs::path& settings_db) {
  const fs::path folder = data_dir.empty() ? get_data_dir() / "data" / "banks" : data_dir;
  std::vector<BankEntry> entries;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return entries;

  std::vector<std::pair<std::string, fs::path>> files;
  // With the error code forms a failing step ends the loop instead of throwing, and the files
  // found so far are still listed.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string lower = unicode::ascii_lower(name);
    if (lower.size() >= 5 && lower.compare(lower.size() - 5, 5, ".lqbx") == 0) {
      files.emplace_back(lower, folder / name);
    }
  }
  // Directory order is unspecified. Sorting by lower-case name first lets the later stable sort
  // leave equal opening times in file name order.
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  for (const auto& [lower, path] : files) {
    Json meta;
    try {
      // Read as it is: listing the folder upgrades and writes nothing, and a
      // file of another kind placed there (a pipe, another program's
      // database) is never opened as a bank.
      // Listed as the routes take it: a link whose target is not named as a
      // bank is refused by every route, so it is not shown either.
      if (!named_as_bank(platform::resolved_path(path))) continue;
      if (check_store_file(path, StoreKind::bank) != StoreFile::store) continue;
      Bank bank = Bank::uncached(path, Bank::Open::read);
      meta = get_bank_meta(bank);
    } catch (const std::exception&) {
      continue;  // not a bank, locked, unreadable: left out of the listing
    }
    BankEntry e = Json::object();
    e["path"] = path.string();
    std::string name = meta_text(meta, "name");
    e["name"] = name.empty() ? path.stem().string() : name;
    e["subject"] = meta_text(meta, "description");
    e["is_pinned"] = meta_int(meta, "is_pinned");
    e["last_opened_at"] = meta_text(meta, "last_opened_at");
    e["last_modified_at"] = meta_text(meta, "last_modified_at");
    // Both counts are the cached figures that refresh_cached_stats stored in the bank; no
    // questions are counted here.
    e["question_count"] = meta_int(meta, "question_count");
    e["knowledge_count"] = meta_int(meta, "knowledge_count");
    entries.push_back(std::move(e));
  }
  // The times are compared as text, which puts the newest first while they share one ISO form. An
  // empty text is smaller than any other, so banks never opened come last.
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    return a["last_opened_at"].get<std::string>() > b["last_opened_at"].get<std::string>();
  });
  return apply_user_order(std::move(entries), settings_db);
}

std::vector<BankEntry> list_registered_banks(const fs::path&) { return scan_banks(); }

namespace {

// Writes the pairs to bank_meta in one transaction: all of them or none.
void write_meta(const fs::path& bank_path, const std::vector<std::pair<std::string, std::string>>& pairs) {
  // An update that names no known field ends here, before a connection is opened or a write lock
  // taken.
  if (pairs.empty()) return;
  Connection conn = detail::get_conn(bank_path);
  // Immediate takes the write lock at the start, so any waiting for another writer happens before
  // the first row changes. If a statement throws, commit is not reached and the earlier pairs are
  // undone.
  Transaction tx(conn, Transaction::Mode::Immediate);
  for (const auto& [k, v] : pairs) {
    conn.execute("INSERT OR REPLACE INTO bank_meta (key, value) VALUES (?, ?)", {Value(k), Value(v)});
  }
  tx.commit();
  conn.close();
}

}  // namespace

Json register_bank(const fs::path& path, const std::string& name, const std::optional<std::string>& subject,
                   bool is_pinned, const std::optional<int64_t>&, const fs::path&) {
  std::vector<std::pair<std::string, std::string>> pairs{{"name", name}};
  if (subject && !subject->empty()) pairs.emplace_back("description", *subject);
  if (is_pinned) pairs.emplace_back("is_pinned", "1");
  write_meta(path, pairs);
  Json meta = get_bank_meta(path);
  Json out = Json::object();
  out["path"] = path.string();
  out["name"] = meta_has(meta, "name") ? meta_text(meta, "name") : name;
  // An omitted subject leaves the old description in place: registering a bank that stores
  // "Physics" without a subject answers "Physics".
  out["subject"] = meta_has(meta, "description") ? meta_text(meta, "description") : subject.value_or("");
  out["is_pinned"] = meta_has(meta, "is_pinned") ? meta_int(meta, "is_pinned") : (is_pinned ? 1 : 0);
  out["last_opened_at"] = meta_text(meta, "last_opened_at");
  return out;
}

std::optional<Json> update_bank_registry(const fs::path& bank_path, const Json& fields, const fs::path&) {
  std::error_code ec;
  // Tested before any open, because opening a missing path would create an empty bank there.
  if (!fs::is_regular_file(bank_path, ec)) return std::nullopt;
  auto text_of_field = [](const Json& v) { return v.is_null() ? std::string() : value::text_of(v); };
  // Every field is checked before anything is written, and all are written in
  // one transaction, so a bad field leaves the bank as it was.
  std::vector<std::pair<std::string, std::string>> pairs;
  // If `fields` is not an object, nothing is written and the current summary is still answered.
  if (fields.is_object()) {
    if (fields.contains("name")) pairs.emplace_back("name", text_of_field(fields["name"]));
    if (fields.contains("subject")) pairs.emplace_back("description", text_of_field(fields["subject"]));
    if (fields.contains("is_pinned")) {
      const Json& v = fields["is_pinned"];
      std::string stored;
      if (v.is_null()) {
        stored = "";
      } else if (v.is_boolean()) {
        stored = v.get<bool>() ? "1" : "0";
      } else if (v.is_number_integer() || v.is_number_unsigned()) {
        // The number is kept as given and not reduced to 0 or 1: 5 is stored as "5".
        stored = std::to_string(v.get<int64_t>());
      } else if (v.is_number_float()) {
        // The cast cuts toward zero, so 1.9 is stored as "1" and -0.5 as "0".
        stored = std::to_string(static_cast<int64_t>(v.get<double>()));
      } else {
        throw ValueError("is_pinned 必须是数字或布尔值");
      }
      pairs.emplace_back("is_pinned", stored);
    }
  }
  write_meta(bank_path, pairs);
  Json meta = get_bank_meta(bank_path);
  return summary(bank_path, meta);
}

// Takes effect in the next listing, where the newest opening time leads the banks that the user's
// order does not place.
void touch_bank(Bank& bank) { set_bank_meta(bank, "last_opened_at", now_iso()); }

void touch_bank(const fs::path& bank_path, const fs::path&) { set_bank_meta(bank_path, "last_opened_at", now_iso()); }

bool delete_bank_file(const fs::path& db_path) {
  std::error_code ec;
  // This test precedes the extension test, so a missing file answers false whatever its name is.
  if (!fs::is_regular_file(db_path, ec)) return false;
  if (!has_bank_extension(db_path)) throw ValueError("只能删除题库文件 (.lqbx): " + db_path.string());
  if (!fs::remove(db_path, ec) || ec) {
    // Systems report a refused deletion with either code, so both become PermissionError and other
    // failures a plain OSError.
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
      throw PermissionError("无法删除题库文件: " + db_path.string() + ": " + ec.message());
    }
    throw OSError("无法删除题库文件: " + db_path.string() + ": " + ec.message());
  }
  // SQLite names these files by adding to the full name, as in "maths.lqbx-wal". They go after the
  // bank file, since a write-ahead log may hold committed data that a bank still in place would
  // need.
  for (const char* suffix : {"-wal", "-shm"}) {
    std::error_code ignore;
    fs::remove(fs::path(db_path.string() + suffix), ignore);
  }
  return true;
}

bool unregister_bank(const fs::path& bank_path, const fs::path&) { return delete_bank_file(bank_path); }

}  // namespace larkspan::db
