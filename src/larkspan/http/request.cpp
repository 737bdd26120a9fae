/*
 * Answers header lookups by scanning the parsed head in order and gives out the request body once.
 * read_body() joins what read_body_buffer() returns; that method either takes a body the
 * connection has already read ahead or pulls it from the connection in pieces.
 */
#include "larkspan/http/request.h"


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

std::optional<std::string> Request::read_body() {
  auto body = read_body_buffer();
  if (!body) return std::nullopt;
  return body->take_joined();
}

std::optional<BodyBuffer> Request::read_body_buffer() {
  if (!has_body() || body_consumed_) return std::nullopt;
  // Set before any reading, so a call that throws uses up the body too: a second try gives no
  // value and does not resume in mid-stream.
  body_consumed_ = true;
  switch (conn_->body_state()) {
    case BodyState::NotReadAhead:
    case BodyState::Reading:
      break;
    case BodyState::Complete:
    case BodyState::Truncated: {
      BodyBuffer got = conn_->take_body();
      if (got.empty()) return std::nullopt;
      return got;
    }
    case BodyState::TooLarge:
      throw BodyTooLarge(max_body_bytes_);
    case BodyState::TimedOut:
      throw ValueError("读取请求体超时");
    case BodyState::Broken:
      throw ValueError("请求体的分块格式错误");
  }
  // A declared length over the limit is refused before a byte is read here; without a declared
  // length the running total below catches it.
  if (head_.content_length && *head_.content_length > max_body_bytes_) throw BodyTooLarge(max_body_bytes_);
  // The buffer grows in pieces as the bytes come: a declared length reserves
  // nothing by itself.
  const auto deadline = HttpConnection::Clock::now() + body_deadline_;
  BodyBuffer out;
  char buf[65536];
  // Every pass uses the one deadline fixed above, so bytes that trickle in do not extend it.
  for (;;) {
    size_t got = 0;
    try {
      got = conn_->read_body_some(buf, sizeof buf, deadline);
    } catch (const TimeoutError&) {
      throw ValueError("读取请求体超时");
    }
    if (got == 0) break;
    // Checked before the append, so out never grows past the limit; a body of exactly the limit
    // passes.
    if (out.size() + got > max_body_bytes_) throw BodyTooLarge(max_body_bytes_);
    out.append(std::string_view(buf, got));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace larkspan::server
