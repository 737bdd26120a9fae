#include "larkspan/http/request.h"

#include <algorithm>

#include "larkspan/common/errors.h"
#include "larkspan/common/strings.h"

namespace larkspan::server {

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : head_.headers)
    if (str::iequals_ascii(k, name)) return v;
  return std::nullopt;
}

size_t Request::header_count(std::string_view name) const {
  size_t n = 0;
  for (const auto& [k, v] : head_.headers) n += str::iequals_ascii(k, name) ? 1 : 0;
  return n;
}

std::optional<long long> Request::content_length() const {
  auto v = header("Content-Length");
  if (!v) return std::nullopt;
  std::string t = str::trim_ascii(*v);
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  bool ok = i < t.size();
  for (size_t k = i; k < t.size(); ++k) ok = ok && t[k] >= '0' && t[k] <= '9';
  if (!ok || t.size() > 18) throw ValueError("invalid literal for int() with base 10: '" + *v + "'");
  long long n = std::stoll(t);
  if (n < 0) throw ValueError("无效的 Content-Length: " + *v);
  return n;
}

std::optional<std::string> Request::read_body() {
  auto len = content_length();
  if (!len || *len == 0 || body_consumed_) return std::nullopt;
  body_consumed_ = true;
  auto n = static_cast<size_t>(*len);
  // Sized once up front (the length was checked against the server's limit
  // before any handler ran), so a large body is copied once from the socket
  // buffer and never moved while it grows.
  std::string out;
  out.reserve(n);
  char buf[65536];
  while (out.size() < n) {
    size_t want = std::min(sizeof buf, n - out.size());
    size_t got = 0;
    try {
      got = conn_->read_some(buf, want);
    } catch (const TimeoutError&) {
      throw ValueError("读取请求体超时");
    }
    if (got == 0) break;  // the client closed: the caller gets what came
    out.append(buf, got);
  }
  return out;
}

std::optional<Request> read_request(HttpConnection& conn, const std::function<void()>& bad_head) {
  RequestHead head;
  try {
    if (!read_request_head(conn, head)) return std::nullopt;
  } catch (const TimeoutError&) {
    return std::nullopt;
  } catch (const std::exception&) {
    bad_head();
    return std::nullopt;
  }
  return Request(conn, std::move(head));
}

}  // namespace larkspan::server
