/*
 * Turns bytes into Base64 text and back with a repeating XOR key. XOR undoes itself, so one helper
 * serves both directions; only the order differs, with Base64 applied last when encoding and
 * removed first when decoding.
 */
#include "larkspan/gui/codec.h"

#include "larkspan/common/crypto.h"
#include "larkspan/common/errors.h"
#include "larkspan/gui/frontend_key.h"

namespace larkspan::gui {
namespace {

// The size counts the terminating zero, hence 20.
static_assert(sizeof(kFrontendKey) == 20, "the front-end key has 19 characters");

// With 19 key bytes, data byte 19 meets key byte 0 again.
std::string xor_with(std::string_view data, std::string_view key) {
  std::string out(data);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
  return out;
}

}  // namespace

std::string_view frontend_key() { return std::string_view(kFrontendKey, sizeof(kFrontendKey) - 1); }

std::string encrypt_with(std::string_view data, std::string_view key) {
  return base64_encode(xor_with(data, key));
}

std::string decrypt_with(std::string_view data, std::string_view key) {
  auto raw = base64_decode_lenient(data);
  if (!raw) throw ValueError("Base64 数据无效（不是完整的四字符组）");
  return xor_with(*raw, key);
}

std::string encrypt_data(std::string_view data) { return encrypt_with(data, frontend_key()); }
std::string decrypt_data(std::string_view data) { return decrypt_with(data, frontend_key()); }

}  // namespace larkspan::gui
