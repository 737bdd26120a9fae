// The bytes of one request body, kept in pieces as they arrive.
//
// Growing the buffer never copies what it holds (a single string would be
// copied each time it outgrew its room, holding the old and the new room at
// once), and a reader can give each piece back as soon as it has read past
// it: a body parsed from its pieces, or joined into one string, is held
// once, not twice. A buffer is used by one thread at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <streambuf>
#include <string>
#include <string_view>

namespace larkspan::server {

class BodyBuffer {
 public:
  // A piece holds at most this many bytes.
  static constexpr size_t kPieceBytes = size_t{1} << 20;

  BodyBuffer() = default;
  // A buffer moved from is left empty.
  BodyBuffer(BodyBuffer&& other) noexcept;
  BodyBuffer& operator=(BodyBuffer&& other) noexcept;
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  void append(std::string_view bytes);
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Frees every piece.
  void clear();

  // The pieces in order (for a pass that only looks).
  const std::deque<std::string>& pieces() const { return pieces_; }
  // The first `n` bytes (fewer when the body is shorter).
  std::string head(size_t n) const;

  // The whole body as one string; each piece is freed once copied, so the
  // body is held once and one piece besides. The buffer is left empty.
  std::string take_joined();

  // Reads the body from its start, freeing each piece once read past (the
  // buffer is emptied as it is read). `skip` bytes at the start are passed
  // over (a byte-order mark).
  class Reader : public std::streambuf {
   public:
    explicit Reader(BodyBuffer& body, size_t skip = 0);

   protected:
    int_type underflow() override;

   private:
    BodyBuffer& body_;
    std::string current_;
  };

 private:
  std::deque<std::string> pieces_;
  size_t size_ = 0;
};

}  // namespace larkspan::server
