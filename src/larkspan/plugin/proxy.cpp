/*
 * Probes the plug-in worker and relays requests to it, with one libcurl handle made and released
 * per exchange. claim asks for the health answer; is_alive and is_serving judge it and store the
 * worker's PID under key_mu_. forward turns that PID into a key, lets send do the exchange, and on
 * a marked refusal looks for the worker again and retries once. One of the two checks should
 * therefore run before forward, or its first request goes out without a key. The process-wide
 * instance sits behind its own mutex.
 */
#include "larkspan/plugin/proxy.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/launcher/data_dir_claim.h"
#include "larkspan/launcher/plugin_worker_key.h"
#include "larkspan/platform/process_table.h"
#include "larkspan/platform/socket_owner.h"
#include "larkspan/platform/system.h"

namespace larkspan::plugin {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = logging::get_logger("larkspan.plugin.proxy");
  return log;
}

void ensure_curl() {
  // curl_global_init is not thread-safe in every libcurl build, so concurrent first calls wait
  // here for one to finish it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  long bad_status = 0;  // a status line outside 200-599: the exchange was cut there
};

// The status of an answer's status line ("HTTP/1.1 200 OK"), 0 when it has none.
long status_of(const std::string& line) {
  size_t sp = line.find(' ');
  if (sp == std::string::npos) return 0;
  long status = 0;
  size_t i = sp + 1;
  // For "HTTP/1.1 200 OK" the space is at 8 and the digits at 9 to 11 give 200; at most ten digits
  // are read.
  for (; i < line.size() && i < sp + 11 && line[i] >= '0' && line[i] <= '9'; ++i) status = status * 10 + (line[i] - '0');
  return i == sp + 1 ? 0 : status;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string line(data, size * n);
  if (str::starts_with(line, "HTTP/")) {
    // Only a final answer of HTTP's range is one to relay: an informational
    // status (101 would leave the exchange waiting for a protocol switch) or
    // one past 599 ends the exchange at once.
    const long status = status_of(line);
    if (status < 200 || status > 599) {
      // -1 marks a line with no readable status, as 0 in bad_status means nothing was wrong.
      // Returning 0 bytes makes libcurl abort, and send then reports this status instead of
      // libcurl's own text.
      ex->bad_status = status ? status : -1;
      return 0;
    }
    ex->headers.clear();
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) return size * n;
  std::string name = line.substr(0, colon);
  std::string value = str::trim_ascii(line.substr(colon + 1));
  for (const auto& [k, v] : ex->headers) {
    if (str::iequals_ascii(k, name)) return size * n;  // the first value wins
  }
  ex->headers.emplace_back(name, value);
  return size * n;
}

// Guards the pointer alone. Callers leave with their own shared_ptr, so replacing g_proxy does not
// destroy an instance in use.
std::mutex g_proxy_mu;
std::shared_ptr<PluginWorkerProxy> g_proxy;

}  // namespace

std::optional<std::string> ProxyResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (str::iequals_ascii(k, name)) return v;
  }
  return std::nullopt;
}

PluginWorkerProxy::PluginWorkerProxy(const std::string& host, int port, std::filesystem::path data_dir)
    : base_url_("http://" + host + ":" + std::to_string(port)),
      port_(port),
      data_dir_(data_dir.empty() ? db::get_data_dir() : std::move(data_dir)) {}

bool PluginWorkerProxy::is_alive(double timeout) const {
  // Another data folder's plug-in worker serves that folder's plug-ins and
  // settings: never ours to forward to.
  auto c = claim(timeout);
  if (!c || !c->data_dir || !launcher::same_data_dir(*c->data_dir, data_dir_)) return false;
  // The claim may lack a PID; storing that clears the earlier worker, and forward then starts
  // without a key.
  remember_worker(c->pid);
  return true;
}

void PluginWorkerProxy::remember_worker(std::optional<std::int64_t> pid) const {
  std::lock_guard<std::mutex> lock(key_mu_);
  alive_pid_ = pid;
}

std::optional<std::string> PluginWorkerProxy::key_of(std::int64_t pid) const {
  {
    // The lock is dropped during the look-up so other calls do not wait on it. PID and key are
    // then stored together, keeping the pair matched; a look that found no key is repeated next
    // time.
    std::lock_guard<std::mutex> lock(key_mu_);
    if (key_pid_ == pid && key_) return key_;
  }
  auto key = launcher::read_plugin_worker_key(pid);
  std::lock_guard<std::mutex> lock(key_mu_);
  key_pid_ = pid;
  key_ = key;
  return key;
}

bool PluginWorkerProxy::is_serving(double timeout) const {
  bool late = false;
  auto c = claim(timeout, &late);
  if (c) {
    if (!c->data_dir || !launcher::same_data_dir(*c->data_dir, data_dir_)) return false;
    remember_worker(c->pid);
    return true;
  }
  // A refused connection or a wrong status is final; only a time-out is worth checking against the
  // process table.
  if (!late) return false;
  try {
    std::set<std::int64_t> workers;
    for (const auto& p : platform::find_user_processes(platform::program_file_name("larkspan-plugin-worker")))
      workers.insert(p.pid);
    // A PID must be both a plug-in worker and a listener on the port: with workers {410, 522} and
    // listeners {522}, only the arguments of 522 are read.
    for (auto pid : platform::user_pids_listening_on(port_)) {
      if (!workers.count(pid)) continue;
      auto theirs = launcher::argv_data_dir(platform::user_process_arguments(pid));
      if (theirs && launcher::same_data_dir(*theirs, data_dir_)) {
        logger()->info("Plugin Worker (PID: {}) 的健康检查未在 {:.1f}s 内回答，它仍在运行（可能正忙），照常转发", pid, timeout);
        remember_worker(pid);
        return true;
      }
    }
  } catch (const std::exception&) {
    // no answer from the process table either: not ours to forward to
  }
  return false;
}

std::optional<PluginWorkerClaim> PluginWorkerProxy::claim(double timeout, bool* timed_out) const {
  if (timed_out) *timed_out = false;
  // Another user's plug-in worker on the port works on their data: never ours.
  if (platform::loopback_listener_owner(port_) != platform::SocketOwner::CurrentUser) return std::nullopt;
  ensure_curl();
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  Exchange ex;
  std::string url = base_url_ + "/__health";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Whole milliseconds: 1.0 gives 1000. libcurl reads 0 as no limit, so timeout has to be at least
  // 0.001.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout * 1000));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  // An empty proxy name also overrides proxy settings from the environment, which could send this
  // local request elsewhere.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc == CURLE_OPERATION_TIMEDOUT && timed_out) *timed_out = true;
  if (rc != CURLE_OK || status != 200) return std::nullopt;
  PluginWorkerClaim out;
  out.pid = launcher::health_pid(ex.body);
  out.data_dir = launcher::health_data_dir(ex.body);
  return out;
}

ProxyResponse PluginWorkerProxy::forward(const std::string& method, const std::string& path,
                                         const std::optional<std::string>& body,
                                         const std::vector<std::pair<std::string, std::string>>& headers,
                                         double timeout) const {
  std::optional<std::int64_t> pid;
  {
    std::lock_guard<std::mutex> lock(key_mu_);
    pid = alive_pid_;
  }
  std::optional<std::string> key = pid ? key_of(*pid) : std::nullopt;
  // A plain 403 from a plug-in's own route is an answer to hand back; only one that also carries
  // the marker header leads to another key.
  auto refused = [](const ProxyResponse& r) {
    return r.status == 403 && r.header(launcher::kForwarderKeyHeader).value_or("") == "refused";
  };
  ProxyResponse answer = send(method, path, body, headers, timeout, key);
  if (!refused(answer)) return answer;
  // Another worker than the one last found may hold the port now: its own
  // key, once. The worker refused before any route ran.
  std::optional<std::string> fresh;
  {
    std::lock_guard<std::mutex> lock(key_mu_);
    // Without this, key_of would hand back the cached key even if the same PID now has a new one.
    key_pid_.reset();
    alive_pid_.reset();
  }
  // The probe's HTTP wait is held to one second, but the second send gets the full timeout again:
  // at 30.0 the HTTP waits can add up to about 61 seconds.
  if (is_serving(std::min(timeout, 1.0))) {
    std::lock_guard<std::mutex> lock(key_mu_);
    pid = alive_pid_;
  } else {
    pid.reset();
  }
  if (pid) fresh = key_of(*pid);
  // The key just refused would be refused again, so only a different one is worth a second
  // request.
  if (fresh && fresh != key) {
    answer = send(method, path, body, headers, timeout, fresh);
    if (!refused(answer)) return answer;
  }
  logger()->error("Plugin Worker 拒绝了转发：没有它可接受的转发凭据");
  throw OSError("Plugin Worker 拒绝了本 Server 的转发（它不是由澜岫题库的 Server 或窗口启动的，没有转发凭据），请重启插件服务");
}

ProxyResponse PluginWorkerProxy::send(const std::string& method, const std::string& path,
                                      const std::optional<std::string>& body,
                                      const std::vector<std::pair<std::string, std::string>>& headers, double timeout,
                                      const std::optional<std::string>& key) const {
  ensure_curl();
  CURL* curl = curl_easy_init();
  if (!curl) throw OSError("无法创建 HTTP 连接");
  Exchange ex;
  // path must begin with a slash, as it is appended straight after the port.
  std::string url = base_url_ + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout * 1000));
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // the path goes out as given, dot segments too
  // CURLOPT_CUSTOMREQUEST changes only the verb's text; without NOBODY libcurl would wait for a
  // body that a HEAD answer does not have.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  bool send_body = body && !body->empty();
  if (send_body) {
    // libcurl keeps this pointer without copying, so body has to outlive the transfer. The
    // explicit size lets zero bytes through.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  struct curl_slist* list = nullptr;
  bool has_type = false;
  for (const auto& [k, v] : headers) {
    if (str::iequals_ascii(k, "Content-Type")) has_type = true;
    list = curl_slist_append(list, (k + ": " + v).c_str());
  }
  if (!has_type && send_body) list = curl_slist_append(list, "Content-Type: application/json");
  if (key) list = curl_slist_append(list, (std::string(launcher::kForwarderKeyHeader) + ": " + *key).c_str());
  // No header of the client's own beyond what HTTP needs.
  list = curl_slist_append(list, "Expect:");
  // A name with nothing after its colon tells libcurl to leave that header out. For Expect this
  // also matters to on_header: a long body could otherwise draw a 100 answer, which is cut off
  // there as outside 200 to 599.
  if (!send_body && !has_type) list = curl_slist_append(list, "Content-Type:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  // Tested before rc, because cutting the exchange in on_header makes rc an error as well.
  if (ex.bad_status != 0)
    throw OSError("Plugin Worker 返回了无效的 HTTP 状态码" +
                  (ex.bad_status > 0 ? "（" + std::to_string(ex.bad_status) + "）" : std::string()));
  if (rc != CURLE_OK) {
    std::string reason = curl_easy_strerror(rc);
    // A time-out after headers have arrived means the worker was reached, so it is thrown without
    // this log line.
    if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
        (rc == CURLE_OPERATION_TIMEDOUT && status == 0 && ex.headers.empty())) {
      logger()->error("Plugin Worker 不可达: {}", reason);
    }
    throw OSError(reason);
  }
  return ProxyResponse{status, std::move(ex.headers), std::move(ex.body)};
}

std::shared_ptr<PluginWorkerProxy> get_plugin_proxy() {
  std::lock_guard<std::mutex> lock(g_proxy_mu);
  return g_proxy;
}

std::shared_ptr<PluginWorkerProxy> init_plugin_proxy(const std::string& host, int port) {
  auto p = std::make_shared<PluginWorkerProxy>(host, port);
  std::lock_guard<std::mutex> lock(g_proxy_mu);
  g_proxy = p;
  return p;
}

}  // namespace larkspan::plugin
