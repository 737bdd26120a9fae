/*
 * Turns bytes into text forms: digests, random identifiers and Base64. Digests and random values
 * come from OpenSSL and pass through one hex writer, and a failure there is thrown as Error.
 * Base64 is done by hand here, and malformed input gives an empty optional instead of an
 * exception. The lenient decoder only filters its input and leaves the checking to the strict one.
 */
#include "larkspan/common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "larkspan/common/errors.h"

namespace larkspan {
namespace {

// Writes the high four bits first, so the byte 0x4F becomes "4f".
std::string to_hex(const unsigned char* p, size_t n) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0xF];
  }
  return out;
}

std::string digest_hex(const EVP_MD* md, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), buf, &len, md, nullptr)) throw Error("digest failed");
  return to_hex(buf, len);
}

void random_bytes(unsigned char* p, size_t n) {
  // RAND_bytes returns 1 only on success; anything else must throw, or the buffer would be used
  // without random content.
  if (RAND_bytes(p, static_cast<int>(n)) != 1) throw Error("random source failed");
}

const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kB64: the character's place from 0 to 63, or -1 outside the alphabet. '=' also
// gives -1, so callers deal with padding themselves.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// A failed set-up shows at the first hash, which tries again.
void prepare_crypto() noexcept { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr); }

std::string sha256_hex(std::string_view data) { return digest_hex(EVP_sha256(), data); }
std::string md5_hex(std::string_view data) { return digest_hex(EVP_md5(), data); }

std::string uuid4() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  // The high half of byte 6 becomes the version digit 4: 0xAB turns into 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become 10, so the fourth group starts with 8, 9, a or b: 0xFF turns
  // into 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string h = to_hex(b, sizeof b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20, 12);
}

std::string random_hex(size_t n_bytes) {
  std::string buf(n_bytes, '\0');
  random_bytes(reinterpret_cast<unsigned char*>(buf.data()), n_bytes);
  return to_hex(reinterpret_cast<const unsigned char*>(buf.data()), n_bytes);
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  while (i + 3 <= bytes.size()) {
    // Three bytes form 24 bits, read out as four 6-bit places: "abc" is 0x616263, places 24, 22, 9
    // and 35, hence "YWJj". The casts keep bytes above 0x7F from being sign-extended into the
    // others.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
    i += 3;
  }
  size_t rest = bytes.size() - i;
  // One byte left over fills two characters: "a" becomes "YQ==".
  if (rest == 1) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Looks at characters only, not at length or the place of padding, so "=a" passes here though
// base64_decode refuses it. Empty text passes.
bool is_base64_text(std::string_view text) {
  for (char c : text) {
    if (b64_value(c) < 0 && c != '=' && !is_blank(c)) return false;
  }
  return true;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (!is_blank(c)) clean += c;
  }
  // Counted after the blanks are gone, so line breaks do not matter. Empty text passes and decodes
  // to an empty string.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding only at the very end, in the last one or two places.
        if (i + 4 != clean.size() || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
      } else {
        // A character after '=' within the group makes the text invalid, as in "YQ=a".
        if (pad) return std::nullopt;
        v[k] = b64_value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                 (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    // Each '=' stands for one byte less: "YQ==" gives 0x610000 with pad 2, and only "a" is
    // written.
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

std::optional<std::string> base64_decode_lenient(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (b64_value(c) >= 0 || c == '=') kept += c;
  }
  return base64_decode(kept);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The sizes must match first, because CRYPTO_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace larkspan
