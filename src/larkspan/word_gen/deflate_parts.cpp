/*
 * Decides for each part whether to store or deflate it, cuts the parts to be deflated into pieces,
 * compresses the pieces independently and joins the results. The work runs in three passes:
 * probing pictures, deflating pieces, then merging streams and checksums in order. The parallel
 * passes share no mutable state, as each task writes its own preallocated entry. The input views
 * must stay valid until prepare_parts returns.
 */
#include "larkspan/word_gen/deflate_parts.h"

#include <zlib.h>

#include <algorithm>

#include "larkspan/common/errors.h"
#include "larkspan/word_gen/parallel.h"

namespace larkspan::word_gen {

namespace {

constexpr size_t kWindow = 32 * 1024;
constexpr size_t kProbe = 16 * 1024;

bool starts_with(std::string_view bytes, std::string_view sig) { return bytes.substr(0, sig.size()) == sig; }

// One piece of one part.
struct Piece {
  size_t part = 0;
  size_t begin = 0, end = 0;
  bool last = false;  // the part's final piece: ends the stream
  std::string out;
  uint32_t crc = 0;
};

struct DeflateStream {
  z_stream z{};
  bool open = false;
  ~DeflateStream() {
    if (open) deflateEnd(&z);
  }
};

void deflate_piece(std::string_view part, Piece& piece) {
  std::string_view in = part.substr(piece.begin, piece.end - piece.begin);
  piece.crc =
      static_cast<uint32_t>(crc32_z(crc32_z(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(in.data()), in.size()));
  DeflateStream s;
  // Negative window bits ask zlib for raw deflate without its header and trailer, which is the
  // form a ZIP entry holds; 15 gives the 32 KB window that kWindow matches.
  if (deflateInit2(&s.z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw OSError("cannot start deflate");
  }
  // Set after a successful init, so the destructor ends the stream on every later exit, including
  // the throws below.
  s.open = true;
  // The dictionary comes from the part's original bytes, not from the previous piece's output, so
  // pieces need not wait for each other. A piece beginning at 131072 is primed with bytes 98304 to
  // 131071.
  if (piece.begin > 0) {
    // The window the single pass would have had here.
    const size_t from = piece.begin > kWindow ? piece.begin - kWindow : 0;
    std::string_view dict = part.substr(from, piece.begin - from);
    if (deflateSetDictionary(&s.z, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size())) !=
        Z_OK) {
      throw OSError("cannot set deflate dictionary");
    }
  }
  piece.out.resize(deflateBound(&s.z, static_cast<uLong>(in.size())) + 16);
  s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.z.avail_in = static_cast<uInt>(in.size());
  // Z_FINISH marks the end of the deflate stream, so it is reserved for the last piece; on an
  // earlier one, a reader would stop there and miss the rest.
  const int flush = piece.last ? Z_FINISH : Z_SYNC_FLUSH;
  size_t written = 0;
  while (true) {
    s.z.next_out = reinterpret_cast<Bytef*>(piece.out.data() + written);
    s.z.avail_out = static_cast<uInt>(piece.out.size() - written);
    const int rc = deflate(&s.z, flush);
    written = piece.out.size() - s.z.avail_out;
    if (rc == Z_STREAM_ERROR) throw OSError("deflate failed");
    // A sync flush is complete once the input is used up and output room is left over. A full
    // buffer may mean bytes are still pending, so the buffer is doubled and the call repeated with
    // the same flush mode.
    const bool done = piece.last ? rc == Z_STREAM_END : (s.z.avail_in == 0 && s.z.avail_out > 0);
    if (done) break;
    piece.out.resize(piece.out.size() * 2);
  }
  piece.out.resize(written);
}

// Whether deflating the part would gain at least a tenth: a fast pass over
// a sample from its middle tells.
bool deflate_gains(std::string_view part) {
  const size_t n = std::min(part.size(), kProbe);
  std::string_view sample = part.substr((part.size() - n) / 2, n);
  std::string out(compressBound(static_cast<uLong>(n)), '\0');
  uLongf len = static_cast<uLongf>(out.size());
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(sample.data()),
                static_cast<uLong>(n), Z_BEST_SPEED) != Z_OK) {
    return true;
  }
  // For a full 16384-byte sample the compressed form may take at most 14745 bytes to count as a
  // gain.
  return len * 10 < n * 9;
}

}  // namespace

bool is_compressed_picture(std::string_view bytes) {
  return starts_with(bytes, "\xFF\xD8\xFF") || starts_with(bytes, "\x89PNG\r\n\x1a\n") ||
         starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a") ||
         (bytes.size() >= 12 && starts_with(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP");
}

std::vector<PreparedPart> prepare_parts(const std::vector<std::string_view>& parts, unsigned threads) {
  std::vector<PreparedPart> out(parts.size());
  std::vector<size_t> probed;
  for (size_t i = 0; i < parts.size(); ++i) {
    out[i].size = parts[i].size();
    if (is_compressed_picture(parts[i])) probed.push_back(i);
  }
  // Small packages are not worth a thread's start.
  auto threads_for = [&](size_t bytes) { return bytes < kDeflatePiece ? 1u : threads; };
  run_parallel(probed.size(), threads_for(probed.size() * kProbe),
               [&](size_t k) { out[probed[k]].stored = !deflate_gains(parts[probed[k]]); });

  std::vector<Piece> pieces;
  size_t to_deflate = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (out[i].stored) continue;
    to_deflate += parts[i].size();
    size_t begin = 0;
    // The do-while gives an empty part one piece, which is also its last, so it still gets a valid
    // stream. A part of 300000 bytes gives pieces starting at 0, 131072 and 262144.
    do {
      const size_t end = std::min(parts[i].size(), begin + kDeflatePiece);
      pieces.push_back(Piece{i, begin, end, end == parts[i].size(), {}, 0});
      begin = end;
    } while (begin < parts[i].size());
  }
  run_parallel(pieces.size(), threads_for(to_deflate),
               [&](size_t k) { deflate_piece(parts[pieces[k].part], pieces[k]); });

  // Pieces were queued by part and rising offset, so plain appending restores the stream.
  // Combining the checksums needs the uncompressed length of the piece being added, not the size
  // of its output.
  for (Piece& piece : pieces) {
    PreparedPart& part = out[piece.part];
    part.crc =
        piece.begin == 0
            ? piece.crc
            : static_cast<uint32_t>(crc32_combine(part.crc, piece.crc, static_cast<z_off_t>(piece.end - piece.begin)));
    if (piece.begin == 0) {
      part.data = std::move(piece.out);
    } else {
      part.data += piece.out;
      // The swap releases the piece's buffer at once, so a large part is not held twice until the
      // end.
      std::string().swap(piece.out);
    }
  }
  return out;
}

}  // namespace larkspan::word_gen
