/*
 * Answers the requests that manage question banks as whole files: listing, registering, creating,
 * updating, deleting, ordering, statistics, import and export. A handler takes its input from a
 * JSON body or from a path argument that decode_bank_path finishes decoding, and a bank path due
 * to be opened goes through refuse_bank or check_bank_path first. Created banks, and imported ones
 * that are copied, land in one banks folder under a stem made by safe_bank_name and enter the
 * registry once the file is in place. Where a handler calls send_storage_fault, a true result
 * means the answer is already sent, so it must return without sending another.
 */
#include "larkspan/server/routes/banks.h"

#include "larkspan/db/bank_copy.h"


#include <filesystem>
#include <optional>
#include <system_error>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/common/value.h"
#include "larkspan/db/bank_library.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/bank_stats.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/db/settings.h"
#include "larkspan/db/store_file_check.h"
#include "larkspan/db/store.h"
#include "larkspan/platform/same_path.h"
#include "larkspan/server/path_guard.h"

namespace larkspan::server::routes {

namespace fs = std::filesystem;

namespace {

bool exists_at(const fs::path& p) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as taken.
  // An error in both queries reads as "not there".
  return fs::exists(fs::symlink_status(p, ec)) || fs::exists(p, ec);
}

// A body member as trimmed text; "" when absent or null.
std::string trimmed_member(const Json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || body[key].is_null()) return "";
  const Json& v = body[key];
  // Only absent and null mean "not given"; a number or list throws, and the handlers here let that
  // exception pass to their caller.
  if (!v.is_string()) throw ValueError(std::string(key) + " 必须是文本");
  return unicode::strip(v.get<std::string>());
}

bool ends_with_lqbx(const std::string& p) {
  std::string low = str::to_lower_ascii(p);
  // The size test keeps size() - 5 from wrapping around on short text. "A.LQBX" passes, and so
  // does a bare ".lqbx".
  return low.size() >= 5 && low.compare(low.size() - 5, 5, ".lqbx") == 0;
}

fs::path banks_folder() { return db::get_data_dir() / "data" / "banks"; }

std::optional<std::string> subject_member(const Json& body) {
  // No value means no subject was sent, while an empty text is handed on as a value. banks_create
  // differs: there a blank subject becomes no value.
  if (!body.contains("subject") || body["subject"].is_null()) return std::nullopt;
  return value::text_of(body["subject"]);
}

}  // namespace

std::string decode_bank_path(const std::string& once_decoded) {
  // Sanitizing follows decoding because decoding can itself produce broken UTF-8, and the check
  // then sees the very text the handlers use. A file "50%.lqbx" must be sent as "50%2525.lqbx":
  // the dispatcher leaves "50%25.lqbx", and this step gives "50%.lqbx".
  std::string path = unicode::sanitize_utf8(str::percent_decode(once_decoded));
  check_path_text(path, "path");
  return path;
}

// Dots and slashes turn into "_" as well, so the result names a file directly in the banks folder.
// "_A b!_" becomes "_A_b__" and is cut to "A_b"; "!!!" leaves nothing. Different names can share a
// stem: "a b" and "a_b" both give "a_b".
std::string safe_bank_name(const std::string& name) {
  std::u32string in = unicode::to_u32(name), out;
  for (char32_t cp : in) {
    const char* cat = unicode::category(cp);
    bool word = cp == U'_' || cat[0] == 'L' || cat[0] == 'N';
    // Ideographs in this range are kept whatever category the Unicode table reports for them.
    bool han = cp >= 0x4E00 && cp <= 0x9FFF;
    out.push_back(word || han || cp == U'-' ? cp : U'_');
  }
  size_t b = out.find_first_not_of(U'_');
  if (b == std::u32string::npos) return "";
  size_t e = out.find_last_not_of(U'_');
  return unicode::from_u32(std::u32string_view(out).substr(b, e - b + 1));
}

// ---- library ---------------------------------------------------------------

void BankRoutes::db_list(const RouteArgs&) {
  Json out = Json::array();
  for (auto& e : db::list_registered_banks()) out.push_back(e);
  send_success(out);
}

void BankRoutes::banks_list(const RouteArgs& args) { db_list(args); }

void BankRoutes::db_register(const RouteArgs&) {
  Json body = read_object_body();
  std::string path = trimmed_member(body, "path");
  std::string name;
  if (body.contains("name")) {
    name = trimmed_member(body, "name");
  } else {
    // The stem is used only when the body has no name member: "x/math.lqbx" gives "math". A name
    // sent as null or blank stays empty.
    name = fs::path(path).stem().string();
  }
  if (path.empty()) return send_error("INVALID_PARAMETER", "缺少 path 参数", 400);
  check_name_length(name, "题库名称");
  refuse_bank(path, BankUse::create);  // a path not made yet becomes a new bank there
  db::touch_bank(path);
  Json reg = db::register_bank(path, name, subject_member(body));
  send_success(reg, "题库已注册");
}

void BankRoutes::banks_register(const RouteArgs& args) { db_register(args); }

void BankRoutes::banks_create(const RouteArgs&) {
  Json body = read_object_body();
  std::string name = trimmed_member(body, "name");
  if (name.empty()) return send_error("INVALID_PARAMETER", "缺少 name 参数（题库名称）", 400);
  check_name_length(name, "题库名称");
  std::string subj = trimmed_member(body, "subject");
  std::optional<std::string> subject;
  if (!subj.empty()) subject = subj;
  std::string safe = safe_bank_name(name);
  if (safe.empty()) return send_error("INVALID_PARAMETER", "题库名称无效，请使用有效字符", 400);
  fs::path folder = banks_folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    if (send_storage_fault(std::system_error(ec))) return;
    return send_error("INTERNAL_ERROR", "无法创建题库目录: " + ec.message(), 500);
  }
  fs::path bank = folder / (safe + ".lqbx");
  // The test is on the file, not on the registry, so a different display name with the same stem
  // also gets the 409.
  if (exists_at(bank)) {
    return send_error("BANK_EXISTS", "题库 \"" + name + "\" 已存在，请使用其他名称", 409);
  }
  // Leaving this block, normally or by an exception, destroys the connection first. The file is
  // therefore closed when the catch removes it, and when register_bank runs further down.
  try {
    // A connection of its own, closed before the answer: the new file holds
    // everything written, with no log beside it.
    db::Bank created = db::Bank::uncached(bank);
    db::create_question_db(created, name, subject);
    db::touch_bank(created);
  } catch (const std::exception& e) {
    // The name was free: what the failed create left (an empty or partial
    // file, its journal) goes, so that the name stays free.
    for (const char* side : {"", "-journal", "-wal", "-shm"}) fs::remove(bank.string() + side, ec);
    logging::get_logger("larkspan.server")->error("创建题库文件失败: {}: {}", bank.string(), e.what());
    if (send_storage_fault(e)) return;
    return send_error("INTERNAL_ERROR", std::string("创建题库文件失败: ") + e.what(), 500);
  }
  // Registered outside the try block, so a failure of the registry does not remove the finished
  // bank file.
  Json reg = db::register_bank(bank, name, subject);
  send_success(reg, "题库已创建");
}

void BankRoutes::bank_update(const RouteArgs& args) {
  std::string path = decode_bank_path(args.text("path"));
  Json body = read_object_body();
  if (body.contains("name") && body["name"].is_string()) check_name_length(body["name"].get<std::string>(), "题库名称");
  // Two cases share one 404: the path check finds no bank there, or the registry has no entry for
  // the path.
  if (!check_bank_path(path, BankUse::write)) return send_error("BANK_NOT_FOUND", "题库未注册: " + path, 404);
  auto reg = db::update_bank_registry(path, body);
  if (!reg) return send_error("BANK_NOT_FOUND", "题库未注册: " + path, 404);
  send_success(*reg, "题库信息已更新");
}

// All the delete and unregister routes end here, so unregistering also goes through
// delete_bank_file and is not limited to the registry entry.
void BankRoutes::delete_bank(const RouteArgs& args) {
  std::string path = decode_bank_path(args.text("path"));
  // Only a bank file goes, named by itself: never another file a request
  // happens to name, nor a bank reached through a link.
  if (refuse_bank(path, BankUse::remove)) return;
  if (!db::delete_bank_file(path)) return send_error("BANK_NOT_FOUND", "题库文件不存在: " + path, 404);
  send_success(nullptr, "题库已删除");
}

void BankRoutes::bank_delete(const RouteArgs& args) { delete_bank(args); }
void BankRoutes::db_unregister(const RouteArgs& args) { delete_bank(args); }
void BankRoutes::banks_unregister(const RouteArgs& args) { db_unregister(args); }

void BankRoutes::bank_stats(const RouteArgs& args) {
  std::string path = decode_bank_path(args.text("path"));
  if (refuse_bank(path, BankUse::read)) return;
  db::Bank handle(path, db::Bank::Open::read);
  send_success(db::get_bank_stats(handle));
}

void BankRoutes::banks_reorder(const RouteArgs&) {
  Json body = read_object_body();
  // A missing member becomes an empty array, which the next test refuses together with an explicit
  // empty one.
  Json ordered = body.contains("ordered_paths") ? body["ordered_paths"] : Json::array();
  if (!ordered.is_array() || ordered.empty()) {
    return send_error("INVALID_PARAMETER", "ordered_paths 必须是非空数组", 400);
  }
  try {
    // The order is kept as one JSON text holding the whole list, so a request carries the full
    // order rather than a single moved bank.
    db::set_setting("bank_order", dumps_utf8(ordered));
  } catch (const std::exception& e) {
    if (send_storage_fault(e)) return;
    return send_error("DATABASE_ERROR", "保存题库排序失败", 500);
  }
  send_success(ordered, "已重排 " + std::to_string(ordered.size()) + " 个题库");
}

// ---- import and export -----------------------------------------------------

void BankRoutes::bank_import_file(const RouteArgs&) {
  Json body = read_object_body();
  std::string source = trimmed_member(body, "path");
  if (source.empty()) return send_error("INVALID_PARAMETER", "缺少 path 参数", 400);
  if (!ends_with_lqbx(source)) return send_error("INVALID_PARAMETER", "仅支持导入 .lqbx 格式的题库文件", 400);
  if (!check_bank_path(source, BankUse::write)) return send_error("BANK_NOT_FOUND", "源文件不存在: " + source, 404);
  std::string name = trimmed_member(body, "name");
  if (name.empty()) name = fs::path(source).stem().string();
  check_name_length(name, "题库名称");
  // Copying is the default; only a value that counts as false registers the file where it lies.
  bool copy = body.contains("copy_to_banks") ? value::truthy(body["copy_to_banks"]) : true;
  fs::path reg_path = source;
  if (copy) {
    std::string safe = safe_bank_name(name);
    if (safe.empty()) return send_error("INVALID_PARAMETER", "题库名称无效", 400);
    fs::path folder = banks_folder();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return send_error("INTERNAL_ERROR", "无法创建题库目录: " + ec.message(), 500);
    fs::path target = folder / (safe + ".lqbx");
    // The chosen file may already be the target, as when "a.lqbx" in the banks folder is imported
    // under the name "a". Then its existence is no conflict, nothing is copied onto itself, and
    // the source path is registered. Under the name "b" the same file is copied to "b.lqbx".
    bool same = platform::same_path(target, source);
    if (exists_at(target) && !same) {
      return send_error("BANK_EXISTS", "题库 \"" + name + "\" 在 banks 目录已存在", 409);
    }
    if (!same) {
      try {
        copy_database_consistent(source, target);
      } catch (const std::exception& e) {
        if (send_storage_fault(e)) return;
    return send_error("INTERNAL_ERROR", std::string("复制题库文件失败: ") + e.what(), 500);
      }
      reg_path = target;
    }
  }
  Json reg;
  db::Bank imported = db::Bank::uncached(reg_path);  // closed before the answer, as the file it came from
  try {
    db::touch_bank(imported);
    reg = db::register_bank(reg_path, name, subject_member(body));
  } catch (const std::exception& e) {
    if (send_storage_fault(e)) return;
    return send_error("INTERNAL_ERROR", std::string("注册题库失败: ") + e.what(), 500);
  }
  // The bank is registered by now, so a failed migration does not turn the import into an error.
  try {
    db::ensure_bank_migrated(imported);
  } catch (...) {
  }
  send_success(reg, "题库已导入并注册");
}

void BankRoutes::bank_export_info(const RouteArgs& args) {
  std::string path = decode_bank_path(args.text("path"));
  if (refuse_bank(path, BankUse::read)) return;
  Json info;
  try {
    info = db::get_export_info(path);
  } catch (const std::exception& e) {
    return send_error("INTERNAL_ERROR", std::string("获取导出信息失败: ") + e.what(), 500);
  }
  send_success(info);
}

void BankRoutes::bank_export(const RouteArgs& args) {
  std::string source = decode_bank_path(args.text("path"));
  if (refuse_bank(source, BankUse::read)) return;
  Json body = read_object_body();
  std::string target = trimmed_member(body, "target_path");
  if (target.empty()) return send_error("INVALID_PARAMETER", "缺少 target_path 参数", 400);
  if (!ends_with_lqbx(target)) return send_error("INVALID_PARAMETER", "导出文件必须以 .lqbx 为后缀", 400);
  // Must come before the existence test: the source is itself a bank, so it would pass the write
  // check below and be copied over itself.
  if (platform::same_path(source, target)) return send_error("INVALID_PARAMETER", "导出路径与源文件相同", 400);
  // Written over only when it is a bank of ours; any other file there (a
  // text, another program's database, the configuration) is kept.
  if (!exists_at(target)) {
    check_bank_path(target, BankUse::create);
  } else {
    try {
      check_bank_path(target, BankUse::write);
    } catch (const ValueError& e) {
      // Only a ValueError gets this wording; other exceptions leave the handler unchanged.
      return send_error("INVALID_PARAMETER", std::string("导出目标已存在且不是题库文件，未覆盖: ") + e.what(), 400);
    }
  }
  std::string author = trimmed_member(body, "export_author");
  std::string note = trimmed_member(body, "export_note");
  int64_t question_count = 0;
  // The count only informs the client. If it cannot be read, it stays 0 and the export goes on,
  // whereas bank_export_info reports the same failure.
  try {
    Json info = db::get_export_info(source);
    if (info.contains("question_count")) question_count = value::to_int(info["question_count"]);
  } catch (...) {
  }
  try {
    fs::path parent = fs::path(target).parent_path();
    // A bare file name has an empty parent, and then there is no folder to make.
    if (!parent.empty()) fs::create_directories(parent);
    copy_database_consistent(source, target, db::WrittenFor::user);
  } catch (const ValueError& e) {
    return send_error("INVALID_PARAMETER", e.what(), 400);  // a target some program has open
  } catch (const std::exception& e) {
    if (send_storage_fault(e)) return;
    return send_error("INTERNAL_ERROR", std::string("导出失败: ") + e.what(), 500);
  }
  // The marks go into the finished copy, never into the source. Author and note are written even
  // when empty, so those of an earlier export do not carry over. A failure here is ignored because
  // the copied questions are already complete.
  try {
    std::string now = db::now_iso();
    // A connection of its own, closed before the answer: the exported file
    // is complete without a log beside it.
    db::Bank exported = db::Bank::uncached(target);
    db::set_bank_meta(exported, "export_author", author);
    db::set_bank_meta(exported, "export_note", note);
    db::set_bank_meta(exported, "exported_at", now);
    db::set_bank_meta(exported, "export_source_version", kVersion);
  } catch (...) {
  }
  send_success(Json{{"exported_path", target}, {"question_count", question_count}}, "题库已导出");
}


}  // namespace larkspan::server::routes
