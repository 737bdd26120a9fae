/*
 * Fetches a JSON release document with libcurl, compares its version with the built-in one and
 * answers with the result. check_update works in stages: fetch, status, encoding, parsing,
 * required key, reply; a stage that fails answers through the local failed helper and ends the
 * request there. Fetch faults travel as FetchFailed to one handler, which logs the detail and
 * gives the caller a general text. A version that does not parse compares as equal, so it neither
 * offers nor demands an update.
 */
#include "larkspan/server/routes/update.h"

#include <curl/curl.h>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/common/value.h"
#include "larkspan/platform/paths.h"
#include "larkspan/version.h"

namespace larkspan::server::routes {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.server.update"); }

// libcurl may call this several times for one body, so it appends. Returning a count other than
// size * n would make curl abort the transfer with a write error.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

std::string text_form(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return value::display_text(v);
  return value::display_text(v);
}

// The handler in check_update catches this type alone; another exception thrown during the fetch
// leaves the method.
struct FetchFailed : Error {
  using Error::Error;
};

}  // namespace

std::array<long long, 3> detail::parse_version(const std::string& v) {
  auto parts = str::split(unicode::strip(v), ".");
  if (parts.size() < 3) throw ValueError("版本号至少需要三段: " + v);
  return {update_doc::version_part(parts[0]), update_doc::version_part(parts[1]), update_doc::version_part(parts[2])};
}

int detail::compare_versions(const std::string& a, const std::string& b) {
  try {
    // Arrays compare element by element as integers, so 1.10.0 is newer than 1.9.9, which a text
    // comparison would get wrong.
    auto x = detail::parse_version(a), y = detail::parse_version(b);
    if (x > y) return 1;
    if (x < y) return -1;
    return 0;
  } catch (const std::exception&) {
    return 0;
  }
}


void UpdateRoutes::check_update(const RouteArgs&) {
  auto env = platform::getenv_str("LARKSPAN_UPDATE_URL");
  std::string url = env ? *env : kDefaultUpdateUrl;
  std::string current = kVersion;
  auto failed = [&](const std::string& err) {
    Json d = Json::object();
    d["has_update"] = false;
    d["current_version"] = current;
    d["error"] = err;
    send_success(d);
  };
  std::string body;
  long status = 0;
  try {
    // An address from the environment passes the same check as the default one, before curl sees
    // it.
    if (!update_url_allowed(url)) throw FetchFailed("address not allowed: '" + url + "'");
    CURL* c = curl_easy_init();
    if (!c) throw FetchFailed("curl_easy_init failed");
    struct curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Accept: application/json");
    bool https = str::starts_with(str::to_lower_ascii(url), "https:");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_USERAGENT, kHttpUserAgent);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // The first request may use only the scheme of the configured address. Redirects may go to
    // https only, so an https address never drops to plain http on the way.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, https ? "https" : "http");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kTimeout);
    // Gives up when less than one byte per second arrives for kTimeout seconds. This bounds a
    // stalled transfer, not the total time of a slow one.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kTimeout);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    // The asterisk matches every host, so proxy settings from the environment are not used.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    CURLcode rc = curl_easy_perform(c);
    // The status must be read while the handle still exists. The list and the handle are freed
    // before the two checks below can throw.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) throw FetchFailed(curl_easy_strerror(rc));
    if (status < 200 || status > 299) throw FetchFailed("HTTP Error " + std::to_string(status));
  } catch (const FetchFailed& e) {
    log()->debug("更新检查失败: {}", e.what());
    return failed("检查更新失败，请稍后重试");
  }
  // Other 2xx answers pass the range check above but stop here: a 204 is reported with its number,
  // while a 404 has already become the general failure text.
  if (status != 200) return failed("服务器返回 " + std::to_string(status));
  Json doc;
  if (!unicode::is_valid_utf8(body) || str::starts_with(body, "\xEF\xBB\xBF")) {
    log()->debug("更新检查失败: {}", "body is not UTF-8 JSON");
    return failed("检查更新失败，请稍后重试");
  }
  doc = loads_or_discarded(body);
  if (doc.is_discarded()) {
    log()->debug("更新检查失败: {}", "body is not JSON");
    return failed("检查更新失败，请稍后重试");
  }
  if (!doc.is_object() || !doc.contains("version")) {
    log()->warn("latest.json 格式错误: {}", doc.is_object() ? "'version'" : "document is not an object");
    return failed("版本信息格式错误");
  }
  std::string latest = text_form(doc["version"]);
  auto text_or_empty = [&](const char* k) { return doc.contains(k) ? text_form(doc[k]) : std::string(); };
  std::string changelog = text_or_empty("changelog");
  // Stays null when the key is missing or null, and then no update is required. With 1.3.0 here
  // and 1.2.3 running, the comparison gives -1 and the update is required.
  Json min_req = doc.contains("min_required_version") && !doc["min_required_version"].is_null()
                     ? Json(text_form(doc["min_required_version"]))
                     : Json();
  bool is_required = min_req.is_string() && !min_req.get<std::string>().empty() &&
                     detail::compare_versions(current, min_req.get<std::string>()) < 0;
  Json d = Json::object();
  d["has_update"] = detail::compare_versions(latest, current) > 0;
  d["is_required"] = is_required;
  d["current_version"] = current;
  d["latest_version"] = latest;
  d["release_date"] = text_or_empty("release_date");
  d["download_url"] = text_or_empty("download_url");
  d["changelog"] = changelog;
  Json lines = Json::array();
  for (auto& l : changelog_lines(changelog)) lines.push_back(l);
  d["changelog_lines"] = lines;
  d["min_required_version"] = min_req;
  // Size and checksum keep the JSON type the document gave them, unlike the fields above, which
  // become text.
  d["file_size"] = doc.contains("file_size") ? doc["file_size"] : Json();
  d["file_md5"] = doc.contains("file_md5") ? doc["file_md5"] : Json();
  send_success(d);
}

}  // namespace larkspan::server::routes
