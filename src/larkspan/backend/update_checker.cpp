// UpdateChecker: the release document request, its reading and the version
// comparison.
#include "larkspan/backend/update_checker.h"

#include <chrono>

#include "larkspan/backend/http_probe.h"
#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/common/update_doc.h"
#include "larkspan/common/value.h"
#include "larkspan/platform/paths.h"

namespace larkspan::backend {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.gui.update"); }

double wall_clock_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A string is taken as it is and any other JSON value in its display form, so a field of another
// type does not make the document malformed.
std::string text_form(const Json& v) { return v.is_string() ? v.get<std::string>() : value::display_text(v); }

}  // namespace

std::vector<std::string> UpdateInfo::changelog_lines() const { return update_doc::changelog_lines(changelog); }

// All four required keys are looked for before any is read, and the first one absent names the
// error. Only presence counts here: a key holding null passes.
UpdateInfo UpdateInfo::from_json(const Json& doc) {
  if (!doc.is_object()) throw ValueError("document is not a JSON object");
  for (const char* k : {"version", "release_date", "download_url", "changelog"})
    if (!doc.contains(k)) throw ValueError(std::string("missing key '") + k + "'");
  UpdateInfo info;
  info.version = text_form(doc["version"]);
  info.release_date = text_form(doc["release_date"]);
  info.download_url = text_form(doc["download_url"]);
  info.changelog = text_form(doc["changelog"]);
  // An absent key and an explicit null both give no value.
  auto optional_text = [&](const char* k) -> std::optional<std::string> {
    if (!doc.contains(k) || doc[k].is_null()) return std::nullopt;
    return text_form(doc[k]);
  };
  info.min_required_version = optional_text("min_required_version");
  info.file_md5 = optional_text("file_md5");
  // A size that is no JSON integer, such as "1024" in quotes or 10.5, leaves file_size unset
  // instead of failing the document.
  if (doc.contains("file_size") && doc["file_size"].is_number_integer())
    info.file_size = doc["file_size"].get<long long>();
  return info;
}

// Cuts the text at its first dash and fills missing parts with "0": "0.6.0-beta.2" becomes "0.6.0"
// and gives {0, 6, 0}, and "0.6" gives the same. Parts after the third are not looked at.
std::array<long long, 3> detail::parse_version(const std::string& v) {
  std::string t = unicode::strip(v);
  size_t dash = t.find('-');
  if (dash != std::string::npos) t = t.substr(0, dash);
  auto parts = str::split(t, ".");
  while (parts.size() < 3) parts.push_back("0");
  return {update_doc::version_part(parts[0]), update_doc::version_part(parts[1]), update_doc::version_part(parts[2])};
}

int detail::compare_versions(const std::string& a, const std::string& b) {
  try {
    auto x = parse_version(a), y = parse_version(b);
    // Arrays compare element by element as numbers, so 0.10.0 ranks above 0.9.9 because 10 > 9 in
    // the second place.
    return x > y ? 1 : (x < y ? -1 : 0);
  } catch (const std::exception&) {
    // An unreadable version counts as equal, so is_newer() answers false and no update is
    // announced for it.
    return 0;
  }
}

std::string update_url_from_environment() {
  auto env = platform::getenv_str("LARKSPAN_UPDATE_URL");
  return env ? *env : std::string(update_doc::DEFAULT_UPDATE_URL);
}

// What one request brought: a parsed document, an unexpected 2xx status, or
// a failure (with its text). No request at all when no address is set.
struct UpdateChecker::Fetched {
  // Failure is the default, so the error paths of fetch() need to set only `error`.
  enum Kind { Document, UnexpectedStatus, Failure, NoAddress } kind = Failure;
  Json doc;
  long status = 0;
  std::string error;
};

UpdateChecker::UpdateChecker(std::string current_version, std::string update_url, double timeout)
    : current_(std::move(current_version)), url_(std::move(update_url)), timeout_(timeout) {}

// The background threads use this object through `this`, so they must end before its members go.
UpdateChecker::~UpdateChecker() { join(); }

// Takes the threads out under the mutex and waits without it, so check() can add another
// meanwhile; that one is left for the next join(). The callbacks run on these threads and must not
// call this.
void UpdateChecker::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(threads_mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

// Starts the CHECK_INTERVAL wait anew. The lock is needed because background checks write the time
// while check() reads it on the caller's thread.
void UpdateChecker::touch() {
  std::lock_guard lk(lock_);
  last_check_time_ = wall_clock_now();
}

bool UpdateChecker::is_newer(const std::string& remote_version) const {
  return detail::compare_versions(remote_version, current_) > 0;
}

// Makes the request and sorts the outcome into a Fetched without logging, calling back or touching
// the check time; do_check() and check_sync() do that, each in its own way.
UpdateChecker::Fetched UpdateChecker::fetch() {
  Fetched f;
  if (url_.empty()) {
    f.kind = Fetched::NoAddress;
    f.error = "未配置更新地址";
    return f;
  }
  if (!update_doc::update_url_allowed(url_)) {
    f.error = "更新地址必须使用 https: " + url_;
    return f;
  }
  HttpRequest r;
  r.url = url_;
  r.timeout = timeout_;
  r.per_read_timeout = true;
  r.keep_body = true;
  r.user_agent = update_doc::HTTP_USER_AGENT;
  r.headers = {"Accept: application/json"};
  // An https address is limited to https, so a redirect cannot lead to plain http. Lower-casing
  // lets "HTTPS:" count as well.
  r.protocols = str::starts_with(str::to_lower_ascii(url_), "https:") ? "https" : "http";
  auto res = http_request(r);
  if (res.failed()) {
    f.error = res.error_type + ": " + res.error_text;
    return f;
  }
  // Outside 2xx is a failure, so 404 gives "HTTP Error 404". Another 2xx such as 204 is reported
  // as an unexpected status below, and only 200 has its body read.
  if (res.status < 200 || res.status > 299) {
    f.error = "HTTP Error " + std::to_string(res.status);
    return f;
  }
  if (res.status != 200) {
    f.kind = Fetched::UnexpectedStatus;
    f.status = res.status;
    return f;
  }
  // The encoding and the byte-order mark are tested before parsing, so each gets its own error
  // text instead of the general one for bad JSON.
  if (!unicode::is_valid_utf8(res.body)) {
    f.error = "UnicodeDecodeError: the answer is not UTF-8";
    return f;
  }
  if (str::starts_with(res.body, "\xEF\xBB\xBF")) {
    f.error = "JSONDecodeError: unexpected byte-order mark";
    return f;
  }
  f.doc = loads_or_discarded(res.body);
  if (f.doc.is_discarded()) {
    f.error = "JSONDecodeError: the answer is not JSON";
    return f;
  }
  f.kind = Fetched::Document;
  return f;
}

// An unforced call returns at once when the last check is less than CHECK_INTERVAL old: after 3600
// s it is skipped, after 90000 s it runs. last_check_time_ starts at 0, so the first call passes.
// The request itself runs on a new thread, which join() collects.
void UpdateChecker::check(bool force) {
  if (!force) {
    std::lock_guard lk(lock_);
    double since = wall_clock_now() - last_check_time_;
    if (since < CHECK_INTERVAL) {
      log()->debug("距上次检查仅 {}s，跳过（间隔={}s）", static_cast<long long>(since),
                   static_cast<long long>(CHECK_INTERVAL));
      return;
    }
  }
  std::lock_guard lk(threads_mu_);
  threads_.emplace_back([this, force] {
    try {
      do_check(force);
    } catch (...) {
      // A failing callback ends this check only.
    }
  });
}

// Runs one background check from request to callback. Failures and "already up to date" reach the
// callbacks only when forced; a newer release is reported either way.
void UpdateChecker::do_check(bool force) {
  Fetched f;
  try {
    f = fetch();
  } catch (const std::exception& e) {
    f.kind = Fetched::Failure;
    f.error = e.what();
  }
  // Returns before touch(): with no address nothing was requested, so the interval does not start.
  if (f.kind == Fetched::NoAddress) {
    log()->debug("更新检查跳过: {}", f.error);
    if (force && on_error) on_error(f.error);
    return;
  }
  if (f.kind == Fetched::UnexpectedStatus) {
    log()->warn("更新检查 HTTP {}", f.status);
    touch();
    if (force && on_error) {
      try {
        on_error("服务器返回 " + std::to_string(f.status));
      } catch (const std::exception& e) {
        log()->debug("更新检查失败: {}", e.what());
        if (on_error) on_error(e.what());
      }
    }
    return;
  }
  // Comes before the failure test, so a failed request or a malformed document also starts the
  // interval, and unforced checks do not retry straight away.
  touch();
  if (f.kind == Fetched::Failure) {
    log()->debug("更新检查失败: {}", f.error);
    if (force && on_error) on_error(f.error);
    return;
  }
  UpdateInfo info;
  try {
    info = UpdateInfo::from_json(f.doc);
  } catch (const std::exception& e) {
    log()->warn("latest.json 格式错误: {}", e.what());
    // The callback gets a fixed text; what exactly was wrong goes to the log.
    if (force && on_error) on_error("版本信息格式错误");
    return;
  }
  if (is_newer(info.version)) {
    log()->info("发现新版本: {} → {}", current_, info.version);
    if (on_result) on_result(info);
  } else if (force) {
    log()->info("已是最新版本 ({})", current_);
    // An empty result tells a forced caller that the check succeeded and found nothing newer.
    if (on_result) on_result(std::nullopt);
  } else {
    log()->debug("已是最新版本 ({})", current_);
  }
}

// Ignores the interval and uses no callbacks. No value can mean no newer release, no address or a
// failure; only the log tells these apart.
std::optional<UpdateInfo> UpdateChecker::check_sync() {
  std::optional<UpdateInfo> out;
  try {
    Fetched f = fetch();
    if (f.kind == Fetched::NoAddress) {
      log()->debug("更新检查跳过: {}", f.error);
      return std::nullopt;
    }
    if (f.kind == Fetched::UnexpectedStatus) {
      log()->warn("更新检查 HTTP {}", f.status);
    } else if (f.kind == Fetched::Failure) {
      log()->debug("更新检查失败: {}", f.error);
    } else {
      UpdateInfo info = UpdateInfo::from_json(f.doc);
      if (is_newer(info.version)) out = info;
    }
  } catch (const std::exception& e) {
    log()->debug("更新检查失败: {}", e.what());
    out.reset();
  }
  // Also holds back the next unforced check(), whether or not this request succeeded; only the
  // no-address return above skips it.
  touch();
  return out;
}

}  // namespace larkspan::backend
