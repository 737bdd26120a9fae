#include "larkspan/http/body_buffer.h"

#include <algorithm>
#include <utility>

namespace larkspan::server {

BodyBuffer::BodyBuffer(BodyBuffer&& other) noexcept
    : pieces_(std::exchange(other.pieces_, {})), size_(std::exchange(other.size_, 0)) {}

BodyBuffer& BodyBuffer::operator=(BodyBuffer&& other) noexcept {
  if (this != &other) {
    pieces_ = std::exchange(other.pieces_, {});
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void BodyBuffer::append(std::string_view bytes) {
  while (!bytes.empty()) {
    if (pieces_.empty() || pieces_.back().size() >= kPieceBytes) {
      pieces_.emplace_back();
      // The first piece grows with what comes (most bodies are small); the
      // next ones are known to be needed whole.
      if (pieces_.size() > 1) pieces_.back().reserve(kPieceBytes);
    }
    std::string& last = pieces_.back();
    const size_t take = std::min(bytes.size(), kPieceBytes - last.size());
    last.append(bytes.data(), take);
    size_ += take;
    bytes.remove_prefix(take);
  }
}

void BodyBuffer::clear() {
  pieces_.clear();
  pieces_.shrink_to_fit();
  size_ = 0;
}

std::string BodyBuffer::head(size_t n) const {
  std::string out;
  for (const auto& p : pieces_) {
    if (out.size() >= n) break;
    out.append(p, 0, std::min(p.size(), n - out.size()));
  }
  return out;
}

std::string BodyBuffer::take_joined() {
  if (pieces_.size() == 1) {
    std::string out = std::move(pieces_.front());
    clear();
    return out;
  }
  std::string out;
  out.reserve(size_);
  while (!pieces_.empty()) {
    out.append(pieces_.front());
    pieces_.pop_front();
  }
  clear();
  return out;
}

BodyBuffer::Reader::Reader(BodyBuffer& body, size_t skip) : body_(body) {
  // Whole pieces before the start go at once; the rest of the skip is made
  // by the first read.
  while (skip > 0 && !body_.pieces_.empty()) {
    std::string& first = body_.pieces_.front();
    if (skip < first.size()) {
      first.erase(0, skip);
      body_.size_ -= skip;
      break;
    }
    skip -= first.size();
    body_.size_ -= first.size();
    body_.pieces_.pop_front();
  }
  setg(nullptr, nullptr, nullptr);
}

BodyBuffer::Reader::int_type BodyBuffer::Reader::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // The piece read through is freed before the next is taken.
  current_.clear();
  current_.shrink_to_fit();
  while (!body_.pieces_.empty()) {
    current_ = std::move(body_.pieces_.front());
    body_.pieces_.pop_front();
    body_.size_ -= current_.size();
    if (current_.empty()) continue;
    char* begin = current_.data();
    setg(begin, begin, begin + current_.size());
    return traits_type::to_int_type(*gptr());
  }
  setg(nullptr, nullptr, nullptr);
  return traits_type::eof();
}

}  // namespace larkspan::server
