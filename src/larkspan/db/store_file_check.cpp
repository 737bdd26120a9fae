#include "larkspan/db/store_file_check.h"

#include <climits>
#include <map>
#include <mutex>
#include <string>

#include "larkspan/common/errors.h"
#include "larkspan/common/strings.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/file_head.h"
#include "larkspan/db/file_stamp.h"
#include "larkspan/db/user_config.h"
#include "larkspan/platform/same_path.h"

namespace larkspan::db {

namespace fs = std::filesystem;
using detail::FileStamp;
using detail::stamp_of;
using detail::wal_stamp;

namespace {

constexpr size_t kMaxComponentBytes = 255;  // NAME_MAX of common file systems

const char* label(StoreKind kind) { return kind == StoreKind::bank ? "题库" : "试题篮"; }

// The tables a file was found to hold, by path, with the stamps of the file
// and of its write-ahead log when they were listed: a route asked for many
// times a second lists them again only once the file has changed (a table
// made, a file put in its place), instead of opening the file every time.
struct Tables {
  FileStamp main, wal;
  bool has_bank = false, has_basket = false, has_any = false;
};

class TablesSeen {
 public:
  std::optional<Tables> find(const std::string& path, const FileStamp& main, const FileStamp& wal) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_path_.find(path);
    if (it == by_path_.end() || !(it->second.main == main) || !(it->second.wal == wal)) return std::nullopt;
    return it->second;
  }
  void put(const std::string& path, const Tables& tables) {
    std::lock_guard<std::mutex> lock(mu_);
    if (by_path_.size() >= 256) by_path_.clear();  // a bound for a process that sees many files
    by_path_[path] = tables;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Tables> by_path_;
};

TablesSeen& tables_seen() {
  static auto* seen = new TablesSeen();  // never destroyed: threads may still check at exit
  return *seen;
}

// Lists the tables of the file; none when they could not be listed.
std::optional<Tables> list_tables(const fs::path& path) {
  Tables t;
  try {
    // Read-write, as a file in write-ahead mode needs; only the table names
    // are read.
    Connection c = Connection::open_raw(path);
    for (const auto& r : c.query("SELECT name FROM sqlite_master WHERE type = 'table'")) {
      const std::string name = r.at(0).as_text();
      t.has_any = true;
      t.has_bank = t.has_bank || name == "questions";
      t.has_basket = t.has_basket || name == "basket_items";
    }
  } catch (const DatabaseError&) {
    return std::nullopt;
  }
  return t;
}

}  // namespace

std::string path_for_message(const fs::path& p) {
  std::string s = p.string();
  if (s.size() <= 200) return s;
  size_t cut = 200;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  return s.substr(0, cut) + "…";
}

StoreFile check_store_file(const fs::path& path, StoreKind kind) {
  const std::string text = path.string();
  bool too_long = text.size() >= PATH_MAX;
  for (const auto& part : path) too_long = too_long || part.string().size() > kMaxComponentBytes;
  if (too_long) throw ValueError(std::string(label(kind)) + "路径过长: " + path_for_message(path));

  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    // A link loop, a folder that may not be entered: nothing a store can be
    // made at, and no reason to try.
    throw ValueError(std::string("无法访问") + label(kind) + "路径（" + ec.message() + "）: " + path_for_message(path));
  }
  if (!fs::exists(st)) return StoreFile::absent;  // made when first written, where the route allows it
  if (fs::is_directory(st))
    throw ValueError(std::string(label(kind)) + "路径是一个文件夹，不是" + label(kind) + "文件: " + path_for_message(path));
  if (!fs::is_regular_file(st))
    throw ValueError(std::string("不是有效的") + label(kind) + "文件: " + path_for_message(path));
  if (fs::file_size(path, ec) == 0 && !ec) return StoreFile::blank;
  // One database under two names (a hard link) gets a second write-ahead
  // log beside the second name, and a program using both names corrupts it.
  // A file this process has open under another name is not opened at all,
  // not even to list its tables.
  if (platform::open_under_other_name(path))
    throw ValueError(std::string("该") + label(kind) + "文件正以另一个名字（硬链接）使用中，为免损坏数据不能使用: " +
                     path_for_message(path));

  // Stamped before the file is read, so that a change while it is read
  // gives the next check another stamp.
  const std::string key = path.string();
  const std::optional<FileStamp> main = stamp_of(key);
  const FileStamp wal = wal_stamp(key);
  std::optional<Tables> tables;
  if (main) tables = tables_seen().find(key, *main, wal);
  if (!tables) {
    // The header is read through SQLite: the server may hold this very file
    // open, and a descriptor of its own closed here would drop the locks of
    // its connections (file_head.h).
    if (!is_sqlite_file(path))
      throw ValueError(std::string("不是有效的") + label(kind) + "文件（不是 SQLite 数据库）: " + path_for_message(path));
    // Tables that could not be listed (a lock held, a full disk for the
    // shared-memory file): the open that follows answers for the file.
    tables = list_tables(path);
    if (!tables) return StoreFile::store;
    // Kept under the stamps after the listing: opening the file may itself
    // set the log's change time (SQLite gives the log the file's owner when
    // run as root). Nothing else may have changed meanwhile.
    const std::optional<FileStamp> main_after = stamp_of(key);
    FileStamp wal_after = wal_stamp(key);
    FileStamp wal_then = wal;
    wal_then.ctime_ns = wal_after.ctime_ns;
    if (main && main_after && *main == *main_after && wal_then == wal_after) {
      tables->main = *main_after;
      tables->wal = wal_after;
      tables_seen().put(key, *tables);
    }
  }
  const bool has_bank = tables->has_bank, has_basket = tables->has_basket, has_any = tables->has_any;
  // A file holding both kinds of tables is neither: using it as one kind
  // would let the routes of the other change it.
  if (has_bank && has_basket)
    throw ValueError(std::string("不是有效的") + label(kind) + "文件（同时含有题库和试题篮数据）: " +
                     path_for_message(path));
  const bool fits = kind == StoreKind::bank ? has_bank : has_basket;
  if (has_any && !fits)
    throw ValueError(std::string("不是") + label(kind) + "文件: " + path_for_message(path) +
                     (has_bank ? "（这是题库文件）" : has_basket ? "（这是试题篮文件）" : ""));
  return has_any ? StoreFile::store : StoreFile::blank;
}

}  // namespace larkspan::db

namespace larkspan::db {

bool named_as_bank(const fs::path& p) { return str::ends_with(str::to_lower_ascii(p.filename().string()), ".lqbx"); }

StoreFile check_basket_path(const fs::path& path, BasketUse use) {
  const std::string shown = path_for_message(path);
  const fs::path resolved = platform::resolved_path(path);
  bool is_config = false;
  try {
    is_config = platform::same_path(resolved, DEFAULT_USER_CONFIG_PATH());
  } catch (...) {
    // no data directory known: no configuration database either
  }
  if (is_config) throw ValueError("不能把用户配置数据库当作试题篮: " + shown);
  const StoreFile found = check_store_file(path, StoreKind::basket);
  if (found == StoreFile::store) return found;
  if (found == StoreFile::absent && use == BasketUse::existing) return found;
  // What becomes a basket here is never named as a bank (by the request or
  // after its links): the bank list and the bank routes would take it for
  // one.
  if (named_as_bank(path) || named_as_bank(resolved)) {
    if (found == StoreFile::blank) throw ValueError("不是有效的试题篮文件（其中没有试题篮数据）: " + shown);
    throw ValueError("新试题篮文件不能使用题库的后缀 .lqbx: " + shown);
  }
  if (found == StoreFile::absent) {
    // Missing folders are made with the basket; the nearest one that exists
    // must be a folder.
    fs::path up = resolved.parent_path();
    std::error_code ec;
    while (!up.empty() && !fs::exists(fs::symlink_status(up, ec)) && up != up.root_path()) up = up.parent_path();
    if (!up.empty() && !fs::is_directory(up, ec))
      throw ValueError("试题篮路径中的 " + path_for_message(up) + " 不是文件夹: " + shown);
  }
  return found;
}

}  // namespace larkspan::db
