/*
 * Serves the system routes: application settings, the state of background tasks, and helpers that
 * turn XML into a .docx, delete such a file, or render OPC content to HTML. Each route that takes
 * a body reads it, insists on a JSON object, and answers through send_success or send_error, while
 * unsuitable values are thrown as ValueError. The task route does more than read: it may also
 * settle a task whose worker is gone or silent, using the timestamp arithmetic below to measure
 * the silence. Settings values pass through one text conversion before they are stored.
 */
#include "larkspan/server/routes/system.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/regex.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/common/value.h"
#include "larkspan/platform/paths.h"
#include "larkspan/db/settings.h"
#include "larkspan/db/task_claim.h"
#include "larkspan/db/task_files.h"
#include "larkspan/db/tasks.h"
#include "larkspan/opc/fragment_text.h"
#include "larkspan/opc/html_render.h"
#include "larkspan/word_gen/question_template_docx.h"
#include "larkspan/word_gen/skeleton.h"
#include "larkspan/server/path_guard.h"

namespace larkspan::server::routes {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.server"); }

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the year before and the leap day
  // falls at the year's end.
  y -= m <= 2;
  // Eras are blocks of 400 years, or 146097 days. The -399 makes the division round down for
  // negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0 and January month 10. The -3 is converted to unsigned and wraps, but the
  // sum wraps back to the right value because m is above 2 there.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 moves day 0 to 1970-01-01. For that date y is 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

Json map_to_json(const std::map<std::string, std::string>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// A member as text for the utility routes: empty values (null, false, 0, "",
// {} and []) give ""; other non-text values are refused.
std::string member_text(const Json& body, const char* key) {
  if (!body.contains(key)) return "";
  const Json& v = body[key];
  if (!value::truthy(v)) return "";
  if (!v.is_string()) throw ValueError(std::string(key) + " 必须是文本");
  return v.get<std::string>();
}

std::string bool_text(bool b) { return b ? "True" : "False"; }

// Formats a list for log lines, as ['a', 'b']. Quotes inside an item are not escaped, so the
// result is for reading and not for parsing.
std::string list_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "'" + items[i] + "'";
  }
  return out + "]";
}

}  // namespace

// Settings are stored as text, so each JSON scalar gets one fixed spelling: true is "1", null is
// "None". Arrays and objects are refused with ValueError.
std::string setting_text(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  if (v.is_number_integer()) return v.is_number_unsigned() ? std::to_string(v.get<uint64_t>())
                                                          : std::to_string(v.get<int64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return "";
    if (std::isinf(d)) return d > 0 ? "Inf" : "-Inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", d);
    std::string s = buf;
    // Keeps a float recognisable as one: 2.0 prints as "2" and becomes "2.0", and 1e20 prints as
    // "1e+20" and becomes "1.0e+20". Text that already has a point is left alone.
    if (s.find_first_of(".e") == std::string::npos) {
      s += ".0";
    } else if (s.find('.') == std::string::npos) {
      s.insert(s.find('e'), ".0");
    }
    return s;
  }
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  throw ValueError("设置值必须是文本、数字或布尔值");
}

// Returns the age in seconds of a date or date-time, negative if it lies in the future, or nullopt
// if the text does not fit the pattern or a part is out of range. A time without a zone is read as
// UTC.
std::optional<double> seconds_since_iso(const std::string& iso) {
  static const Regex re(
      R"re(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,6}))?)?)?(Z|[+-]\d{2}:?\d{2})?$)re");
  auto m = re.match(iso);
  if (!m) return std::nullopt;
  // Groups that did not take part count as 0, so a bare date means midnight.
  auto num = [&](int g) { return m->matched(g) ? std::stoll(m->str(g)) : 0LL; };
  int64_t mon = num(2), day = num(3), hh = num(4), mi = num(5), ss = num(6);
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hh > 23 || mi > 59 || ss > 59) return std::nullopt;
  double frac = 0;
  if (m->matched(7)) {
    std::string f = m->str(7);
    // The digits are read as a decimal fraction, not as a count of microseconds: "5" is 0.5 and
    // "050" is 0.05.
    frac = std::stod("0." + f);
  }
  int64_t offset = 0;
  if (m->matched(8) && m->str(8) != "Z") {
    // Without the colon both spellings have the same positions: "+08:00" and "+0800" give 8 * 3600
    // = 28800. The offset is subtracted below, so 08:00+08:00 is midnight UTC.
    std::string o = str::replace_all(m->str(8), ":", "");
    int sign = o[0] == '-' ? -1 : 1;
    offset = sign * (std::stoll(o.substr(1, 2)) * 3600 + std::stoll(o.substr(3, 2)) * 60);
  }
  int64_t epoch = days_from_civil(num(1), static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 +
                  hh * 3600 + mi * 60 + ss - offset;
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return now - (static_cast<double>(epoch) + frac);
}


void SystemRoutes::settings_get(const RouteArgs&) { send_success(map_to_json(db::get_all_settings())); }

void SystemRoutes::settings_set(const RouteArgs&) {
  Json body = read_body();
  if (!body.is_object()) throw ValueError("请求体必须是 JSON 对象");
  // Every value is checked before the first one is stored, so a refused body
  // changes nothing.
  std::vector<std::pair<std::string, std::string>> writes;
  for (auto it = body.begin(); it != body.end(); ++it) {
    // A member named "key" is not stored as a setting.
    if (it.key() == "key") continue;
    // Has to come before setting_text, which would turn null into "None" and have that checked as
    // a bank path.
    if (it.value().is_null() && it.key() == "last_opened_db") {
      writes.emplace_back(it.key(), "");  // null clears the active bank
      continue;
    }
    writes.emplace_back(it.key(), setting_text(it.value()));
    // The active bank is read by every question route: it must name a bank.
    if (it.key() == "last_opened_db" && !writes.back().second.empty() &&
        !check_bank_path(writes.back().second, BankUse::read))
      return send_error("BANK_NOT_FOUND", "题库文件不存在: " + writes.back().second, 404);
  }
  for (const auto& [k, v] : writes) db::set_setting(k, v);
  send_success(map_to_json(db::get_all_settings()), "设置已更新");
}

namespace {

// A result whose data the worker wrote to a result file (a preview) shows
// that data in its place, as a result stored whole in the row does; a file
// that is gone (the route that waited for the task took it) leaves the
// result as the row holds it.
Json with_stored_data(Json result) {
  auto file = result.is_object() ? result.find("data_file") : result.end();
  // A result that already has "data" is left alone, so the file never replaces it.
  if (!result.is_object() || file == result.end() || !file->is_string() || result.contains("data")) return result;
  Json data;
  try {
    data = loads(db::read_task_output(file->get<std::string>()));
  } catch (const std::exception&) {
    return result;
  }
  // Members are moved out of result only from here on, after the file was read and parsed; the
  // failure return above still needs result whole.
  Json shown = Json::object();
  for (auto it = result.begin(); it != result.end(); ++it) {
    if (it.key() == "data_file") shown["data"] = std::move(data);
    else shown[it.key()] = std::move(it.value());
  }
  return shown;
}

}  // namespace

// Settles the task in three steps before reporting: a lost worker, an outcome that could not be
// saved, then a long silence. Each step tests the status afresh because an earlier one may have
// replaced the task with a newly read row.
void SystemRoutes::task_status(const RouteArgs& args) {
  std::string id = args.text("id");
  auto row = db::get_task(id);
  if (!row) return send_error("TASK_NOT_FOUND", "任务不存在: " + id);
  Json task = *row;
  if (task.value("status", Json()) == "running") {
    // A worker that is known to have ended will never finish the task.
    try {
      if (!db::fail_tasks_of_lost_workers({}, id).empty())
        if (auto again = db::get_task(id)) task = *again;
    } catch (const DatabaseError& e) {
      log()->warn("[僵死检测] 检查 Worker 进程失败: {}", e.what());
    }
  }
  if (task.value("status", Json()) == "running" || task.value("status", Json()) == "pending") {
    // An outcome that a full disk kept from the row: stored once there is
    // room, and told meanwhile.
    if (auto kept = db::unsaved_result(id)) {
      try {
        // The kept outcome is forgotten only after the row was written. If the write throws, it
        // stays for the next poll.
        db::update_task_result(id, *kept, "error");
        db::forget_unsaved_result(id);
        if (auto again = db::get_task(id)) task = *again;
      } catch (const std::exception& e) {
        log()->warn("任务 {} 的结果仍未能保存: {}", id.substr(0, 8), e.what());
        task["status"] = "error";
        task["message"] = kept->value("message", std::string());
        // Put back as JSON text, the form the report code below parses, so a kept outcome goes
        // through the same steps as one read from the row.
        task["result"] = dumps_ascii(*kept);
      }
    }
  }
  if (task.value("status", Json()) == "running") {
    try {
      const Json up = value::get_or(task, "updated_at", Json(""));
      // A timestamp that is not text or cannot be parsed is thrown as OSError to the handler
      // below, which logs it and leaves the task running: an unknown age is no proof of a dead
      // worker.
      if (!up.is_string()) throw OSError("updated_at 不是文本");
      auto age = seconds_since_iso(up.get<std::string>());
      if (!age) throw OSError("Invalid isoformat string: '" + up.get<std::string>() + "'");
      if (*age > kZombieSeconds) {
        std::string type = task.contains("task_type") && task["task_type"].is_string()
                               ? task["task_type"].get<std::string>()
                               : "?";
        log()->warn("[僵死任务] task_id={} type={} 已 running {:.0f} 秒无更新，标记为 failed", id, type, *age);
        std::string msg = fmt::format("任务超时: Worker 进程可能已崩溃（{:.0f} 秒无响应）", *age);
        Json result = Json::object();
        result["status"] = "failed";
        result["message"] = msg;
        db::update_task_result(id, result, "error");
        // Reads the row again so that this same answer already shows the timeout.
        if (auto again = db::get_task(id)) task = *again;
      }
    } catch (const OSError& e) {
      log()->warn("[僵死检测] 解析 updated_at 失败: {}", e.what());
    }
  }
  Json report = Json::object();
  report["task_id"] = value::get_or(task, "id", Json(id));
  report["task_type"] = task.value("task_type", Json());
  report["status"] = task.value("status", Json());
  report["progress"] = task.contains("progress") ? task["progress"] : Json(0);
  report["message"] = task.contains("message") ? task["message"] : Json("");
  // Result text that parses as JSON is reported as JSON, and other text as it stands. An empty
  // result is left out of the report altogether.
  if (task.contains("result")) {
    const Json& r = task["result"];
    if (r.is_string()) {
      std::string text = r.get<std::string>();
      if (!text.empty()) {
        Json parsed = loads_or_discarded(text);
        report["result"] = parsed.is_discarded() ? Json(text) : with_stored_data(std::move(parsed));
      }
    } else if (value::truthy(r)) {
      report["result"] = r;
    }
  }
  send_success(report);
}

void SystemRoutes::util_xml_to_docx(const RouteArgs&) {
  Json body = read_body();
  if (!body.is_object()) throw ValueError("请求体必须是 JSON 对象");
  std::string xml = unicode::strip(member_text(body, "xml"));
  if (xml.empty()) return send_error("INVALID_PARAMETER", "xml 内容不能为空");
  // Only XML is passed in, with no media to go with it, so picture references are logged and the
  // conversion goes on.
  if (!opc::extract_rids_from_opc(xml).empty())
    log()->warn("_util_xml_to_docx: 传入的 XML 包含 r:embed/r:id 图片引用, 生成的 docx 中图片将丢失");
  // The delete route accepts only file names that begin with "lp_xml_", so the two prefixes must
  // be changed together.
  std::string out = word_gen::make_temp_docx_path("lp_xml");
  try {
    word_gen::wrap_xml_in_docx(xml, out);
  } catch (const std::exception& e) {
    log()->error("_util_xml_to_docx: 生成 .docx 失败\n{}", e.what());
    return send_error("INTERNAL_ERROR", std::string("生成临时 docx 失败: ") + e.what(), 500);
  }
  Json d = Json::object();
  d["docx_path"] = out;
  send_success(d);
}

void SystemRoutes::util_temp_file_delete(const RouteArgs&) {
  Json body = read_body();
  if (!body.is_object()) throw ValueError("请求体必须是 JSON 对象");
  std::string path = unicode::strip(member_text(body, "path"));
  if (path.empty()) return send_error("INVALID_PARAMETER", "path 不能为空");
  // Both paths are resolved the same way before they are compared. The parent must be the
  // temporary folder itself, so lp_xml_1.docx in a subfolder is refused, as is a file directly in
  // it with another prefix.
  fs::path tmp = resolve_path(platform::temp_dir());
  fs::path target = resolve_path(fs::path(path));
  bool folder_ok = target.parent_path() == tmp;
  bool name_ok = str::starts_with(target.filename().string(), "lp_xml_");
  if (!folder_ok || !name_ok) return send_error("INVALID_PARAMETER", "不允许删除该路径下的文件");
  bool deleted = false;
  std::error_code ec;
  // symlink_status looks at the entry itself and not at what a link points to. A missing file is
  // no error: the route still succeeds, with deleted false.
  if (fs::is_regular_file(fs::symlink_status(target, ec))) {
    if (fs::remove(target, ec)) {
      deleted = true;
      log()->info("_util_temp_file_delete: 已删除 {}", target.string());
    } else if (ec) {
      log()->warn("_util_temp_file_delete: 删除失败 {}: {}", target.string(), ec.message());
    }
  }
  Json d = Json::object();
  d["deleted"] = deleted;
  send_success(d);
}

void SystemRoutes::util_opc_to_html(const RouteArgs&) {
  Json body = read_body();
  if (!body.is_object()) throw ValueError("请求体必须是 JSON 对象");
  std::string opc = unicode::strip(member_text(body, "opc"));
  if (opc.empty()) return send_error("INVALID_PARAMETER", "opc 内容不能为空");
  // Unlike member_text, this takes non-text values and converts them, so an id sent as a number is
  // accepted.
  auto text_of_member = [&](const char* key) {
    if (!body.contains(key) || !value::truthy(body[key])) return std::string();
    return value::text_of(body[key]);
  };
  std::string question_id = text_of_member("question_id");
  std::string db_path = text_of_member("db_path");
  // An absent or empty map gives nullopt and reaches the converter as a null pointer. A non-empty
  // value that is not an object is refused.
  auto map_of_member = [&](const char* key) -> std::optional<std::map<std::string, std::string>> {
    if (!body.contains(key) || !value::truthy(body[key])) return std::nullopt;
    const Json& v = body[key];
    if (!v.is_object()) throw ValueError(std::string(key) + " 必须是对象");
    std::map<std::string, std::string> m;
    for (auto it = v.begin(); it != v.end(); ++it) m[it.key()] = value::text_of(it.value());
    return m;
  };
  auto rels_map = map_of_member("rels_map");
  auto media_map = map_of_member("media_map");
  std::string html;
  try {
    // Calls the converter directly: the key of the fragment memo does not cover the two maps,
    // which can differ between requests for the same fragment.
    html = opc::opc_content_to_html_with_mathml(opc, question_id, db_path, nullptr, rels_map ? &*rels_map : nullptr,
                                                media_map ? &*media_map : nullptr);
  } catch (const std::exception& e) {
    log()->error("_util_opc_to_html: OPC 转换失败\n{}", e.what());
    return send_error("INTERNAL_ERROR", "OPC 内容转换失败", 500);
  }
  // The trailing space means that a math tag is counted only when something such as an attribute
  // follows its name.
  bool has_mathml = !html.empty() && str::contains(html, "<math ");
  auto first_keys = [](const std::optional<std::map<std::string, std::string>>& m) {
    std::vector<std::string> keys;
    if (m)
      for (const auto& [k, v] : *m) {
        // Three keys are enough to recognise a map in the log line without flooding it.
        if (keys.size() == 3) break;
        keys.push_back(k);
      }
    return keys;
  };
  bool has_img = str::contains(html, "<img ");
  log()->info(
      "_util_opc_to_html: question_id={} has_mathml={} has_img={} has_drawing_in_opc={} rels_map_keys={} "
      "media_map_keys={} html_len={} opc_len={}",
      question_id.empty() ? "(none)" : question_id, bool_text(has_mathml), bool_text(has_img),
      bool_text(str::contains(opc, "<w:drawing")), list_repr(first_keys(rels_map)),
      list_repr(first_keys(media_map)), unicode::length(html), unicode::length(opc));
  if (has_img) {
    // Captures at most 80 characters of each src and needs no closing quote, so a long embedded
    // data URI is cut short in the log instead of being skipped.
    static const Regex img_re(R"re(<img[^>]*src="([^"]{0,80}))re");
    std::vector<std::string> srcs;
    for (const auto& m : img_re.find_all(html)) srcs.push_back(m.str(1));
    log()->info("_util_opc_to_html: img srcs={}", list_repr(srcs));
  }
  Json d = Json::object();
  d["html"] = html;
  d["has_mathml"] = has_mathml;
  send_success(d);
}

}  // namespace larkspan::server::routes
