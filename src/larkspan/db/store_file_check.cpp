#include "larkspan/db/store_file_check.h"

#include <climits>
#include <fstream>
#include <string>

#include "larkspan/common/errors.h"
#include "larkspan/db/connection.h"

namespace larkspan::db {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxComponentBytes = 255;  // NAME_MAX of common file systems

const char* label(StoreKind kind) { return kind == StoreKind::bank ? "题库" : "试题篮"; }

// The text of a path for a message, cut short: a path of 100,000 characters
// is not echoed whole.
std::string shown(const fs::path& p) {
  std::string s = p.string();
  if (s.size() <= 200) return s;
  size_t cut = 200;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  return s.substr(0, cut) + "…";
}

}  // namespace

void check_store_file(const fs::path& path, StoreKind kind) {
  const std::string text = path.string();
  bool too_long = text.size() >= PATH_MAX;
  for (const auto& part : path) too_long = too_long || part.string().size() > kMaxComponentBytes;
  if (too_long) throw ValueError(std::string(label(kind)) + "路径过长: " + shown(path));

  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (!fs::exists(st)) return;  // made when first written, where the route allows it
  if (fs::is_directory(st)) throw ValueError(std::string(label(kind)) + "路径是一个文件夹，不是" + label(kind) + "文件: " + shown(path));
  if (!fs::is_regular_file(st)) throw ValueError(std::string("不是有效的") + label(kind) + "文件: " + shown(path));
  if (fs::file_size(path, ec) == 0 && !ec) return;

  static constexpr char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  char head[16] = {};
  {
    std::ifstream in(path, std::ios::binary);
    in.read(head, sizeof head);
    if (!in || std::string_view(head, 16) != std::string_view(kHeader, 16))
      throw ValueError(std::string("不是有效的") + label(kind) + "文件（不是 SQLite 数据库）: " + shown(path));
  }
  bool has_bank = false, has_basket = false, has_any = false;
  try {
    // Read-write, as a file in write-ahead mode needs; only the table names
    // are read.
    Connection c = Connection::open_raw(path);
    for (const auto& r : c.query("SELECT name FROM sqlite_master WHERE type = 'table'")) {
      const std::string name = r.at(0).as_text();
      has_any = true;
      has_bank = has_bank || name == "questions";
      has_basket = has_basket || name == "basket_items";
    }
  } catch (const DatabaseError&) {
    // The tables could not be listed (a lock held, a full disk for the
    // shared-memory file): the open that follows answers for the file.
    return;
  }
  const bool fits = kind == StoreKind::bank ? has_bank : has_basket;
  if (has_any && !fits)
    throw ValueError(std::string("不是") + label(kind) + "文件: " + shown(path) +
                     (has_bank ? "（这是题库文件）" : has_basket ? "（这是试题篮文件）" : ""));
}

}  // namespace larkspan::db
