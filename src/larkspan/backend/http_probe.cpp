// libcurl requests; the port probe of the platform layer.
#include "larkspan/backend/http_probe.h"

#include <curl/curl.h>

#include <algorithm>

#include "larkspan/platform/ports.h"
#include "larkspan/platform/socket_owner.h"
#include "larkspan/platform/system.h"

namespace larkspan::backend {

namespace {

// libcurl takes any return value other than the byte count as a write error and aborts the
// transfer, so the full count goes back even when user is null and the body is dropped.
size_t collect(char* data, size_t size, size_t n, void* user) {
  if (user) static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// An empty reply (CURLE_GOT_NOTHING) counts as a connection error, like a refused connect; codes
// not listed fall to "HTTPError".
std::string error_type_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return "TimeoutError";
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: return "ConnectionError";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION: return "SSLError";
    default: return "HTTPError";
  }
}

}  // namespace

std::string platform_exe_name(const std::string& name) {
  if constexpr (platform::kWindows) return name;
  const std::string suffix = ".exe";
  // The strict size comparison keeps a bare ".exe" from becoming an empty name; "server.exe" gives
  // "server".
  if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    return name.substr(0, name.size() - suffix.size());
  return name;
}

HttpResult http_request(const HttpRequest& req) {
  HttpResult out;
  CURL* c = curl_easy_init();
  if (!c) {
    out.error_type = "OSError";
    out.error_text = "curl_easy_init failed";
    return out;
  }
  // At least 1 ms, because libcurl reads 0 as "use the default", which for the whole transfer
  // means no limit. 2.0 s gives 2000.
  long ms = static_cast<long>(std::max(1.0, req.timeout * 1000));
  struct curl_slist* headers = nullptr;
  for (const auto& h : req.headers) headers = curl_slist_append(headers, h.c_str());
  if (req.json_body) headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.json_body) {
    // libcurl keeps this pointer without copying, so req.json_body must stay unchanged until
    // curl_easy_perform returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.json_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.json_body->size()));
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (!req.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, req.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, req.protocols.c_str());
  // Only a request limited to "http" may be redirected to http; with any other protocol list a
  // redirect must lead to https.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, req.protocols == "http" ? "http" : "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // "*" bypasses every proxy, including those set in the environment, so loopback probes reach
  // this machine directly.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
  if (req.per_read_timeout) {
    // Here the limit is on silence, not total time: the transfer ends after staying below 1 byte/s
    // for the given whole seconds. 2500 ms becomes 2, and 400 ms is raised from 0 to 1.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, ms / 1000));
  } else {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, req.keep_body ? &out.body : nullptr);
  CURLcode rc = curl_easy_perform(c);
  // A 404 or 500 also arrives as CURLE_OK, so failed() alone does not prove success and callers
  // must check status too.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  } else {
    out.error_type = error_type_of(rc);
    out.error_text = curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT && req.per_read_timeout) out.error_text = "read timed out";
  }
  // The list is freed only after the transfer, since libcurl uses it without copying.
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return out;
}

bool get_is_200(const std::string& url, double timeout) {
  HttpRequest r;
  r.url = url;
  r.timeout = timeout;
  auto res = http_request(r);
  return !res.failed() && res.status == 200;
}

bool port_accepts(int port, double timeout) { return platform::loopback_port_accepts(port, timeout); }

// Not the opposite of port_is_other_users: for an owner result that is neither value, both return
// false.
bool port_is_current_users(int port) {
  return platform::loopback_listener_owner(port) == platform::SocketOwner::CurrentUser;
}

bool port_is_other_users(int port) {
  return platform::loopback_listener_owner(port) == platform::SocketOwner::OtherUser;
}

std::string other_user_port_message(int port) {
  return "端口 " + std::to_string(port) +
         " 已被另一位用户的程序占用，本窗口不使用该端口上的后端，以免读写他人的题库。请对方退出澜岫题库，"
         "或用 --port 指定其他端口后重新打开。";
}

// Both folders are plain strings, so swapped arguments would compile and name the wrong one as
// this window's.
std::string other_data_dir_port_message(int port, const std::string& theirs, const std::string& ours) {
  return "端口 " + std::to_string(port) + " 上运行的是另一个数据目录（" + theirs +
         "）的澜岫题库后端，而本窗口的数据目录是 " + ours +
         "：本窗口不使用也不结束它，以免显示或改动另一套题库。请先关闭那个后端，或用 --port 指定其他端口后重新打开。";
}

std::string foreign_program_port_message(int port) {
  return "端口 " + std::to_string(port) +
         " 已被其他程序占用，本窗口无法在该端口启动后端。请关闭占用该端口的程序，或用 --port 指定其他端口后重新打开。";
}

}  // namespace larkspan::backend
