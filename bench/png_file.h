// Small PNG files for benchmark documents: RGB pixels whose values follow a
// seed, stored without compression (deflate "stored" blocks), so a picture
// of w x h pixels takes about 3*w*h bytes on disk, as a photo would after
// its own compression.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace larkspan::bench {

inline void write_png(const std::filesystem::path& path, int seed, int width = 2, int height = 2) {
  auto crc32 = [](const std::string& d) {
    uint32_t c = 0xffffffffu;
    for (unsigned char b : d) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return c ^ 0xffffffffu;
  };
  auto be32 = [](uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
    return s;
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc32(type + data));
  };
  // Pixel values: the seed's colour for tiny pictures (as before), a
  // seeded pseudo-random pattern for larger ones (which does not compress).
  uint32_t state = static_cast<uint32_t>(seed) * 2654435761u + 1u;
  std::string raw;
  raw.reserve(static_cast<size_t>(height) * (1 + 3 * static_cast<size_t>(width)));
  for (int y = 0; y < height; ++y) {
    raw += '\0';
    for (int x = 0; x < width; ++x) {
      if (width <= 2 && height <= 2) {
        raw += static_cast<char>(seed & 0xff);
        raw += static_cast<char>((seed >> 8) & 0xff);
        raw += static_cast<char>(x * 100 + y * 50);
      } else {
        for (int c = 0; c < 3; ++c) {
          state = state * 1664525u + 1013904223u;
          raw += static_cast<char>(state >> 24);
        }
      }
    }
  }
  uint32_t a = 1, b = 0;
  for (unsigned char ch : raw) {
    a = (a + ch) % 65521;
    b = (b + a) % 65521;
  }
  std::string z = "\x78\x01";
  for (size_t at = 0; at < raw.size() || raw.empty(); at += 65535) {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    z += static_cast<char>(at + n >= raw.size() ? 1 : 0);  // last block
    z += static_cast<char>(n & 0xff);
    z += static_cast<char>((n >> 8) & 0xff);
    z += static_cast<char>(~n & 0xff);
    z += static_cast<char>((~n >> 8) & 0xff);
    z.append(raw, at, n);
    if (raw.empty()) break;
  }
  z += be32((b << 16) | a);
  std::string ihdr = be32(static_cast<uint32_t>(width)) + be32(static_cast<uint32_t>(height)) +
                     std::string("\x08\x02\x00\x00\x00", 5);
  std::ofstream(path, std::ios::binary) << "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr) + chunk("IDAT", z) +
                                               chunk("IEND", "");
}

}  // namespace larkspan::bench
