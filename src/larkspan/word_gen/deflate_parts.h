// Compression of a package's parts before they go into the archive.
//
// Pictures in formats that are compressed already (JPEG, PNG, GIF, WebP)
// are stored as they are unless a fast trial on a sample shows that deflate
// would save a tenth (a scanned page saved as JPEG, a loosely packed PNG):
// on a photo deflate gains next to nothing, and it was the largest single
// cost of writing a paper with photos.
// Every other part is deflated at zlib's default level, in pieces of
// kDeflatePiece bytes spread over a few threads. Each piece starts from the
// last 32 KB of the one before as its dictionary and ends on a byte boundary
// (a sync flush), so the pieces joined are one ordinary deflate stream, only
// a few bytes longer than a single pass would give; the checksum is combined
// from the pieces' checksums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::word_gen {

inline constexpr size_t kDeflatePiece = 128 * 1024;

// True for the bytes of a picture format that is compressed already.
bool is_compressed_picture(std::string_view bytes);

// One part ready for the archive: either stored (`stored`: the bytes go in as
// they are) or `data` holds its raw deflate stream.
struct PreparedPart {
  bool stored = false;
  std::string data;   // the deflate stream, empty when stored
  uint32_t crc = 0;   // CRC-32 of the part's own bytes (0 when stored)
  uint64_t size = 0;  // the part's own size
};

// Prepares every part; `threads` at most (at least one: the caller's). Throws
// std::bad_alloc, or OSError when zlib refuses.
std::vector<PreparedPart> prepare_parts(const std::vector<std::string_view>& parts, unsigned threads);

}  // namespace larkspan::word_gen
