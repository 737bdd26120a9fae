// The front-end codec: round trips over sizes around the key length, a
// vector worked out independently, and the lenient Base64 reading.
#include <gtest/gtest.h>

#include "larkspan/common/errors.h"
#include "larkspan/gui/codec.h"

namespace larkspan::gui {
namespace {

std::string sample(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>((i * 37 + 11) & 0xFF);
  return s;
}

class CodecRoundTrip : public ::testing::TestWithParam<size_t> {};

TEST_P(CodecRoundTrip, DecodesToTheInputAndHasTheBase64Length) {
  std::string data = sample(GetParam());
  std::string enc = encrypt_data(data);
  EXPECT_EQ(enc.size(), 4 * ((data.size() + 2) / 3));
  for (char c : enc) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=');
  EXPECT_EQ(decrypt_data(enc), data);
  if (!data.empty()) {
    EXPECT_NE(decrypt_with(enc, "another-key-of-19ch"), data);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, CodecRoundTrip, ::testing::Values(0, 5, 19, 38, 1000));

TEST(Codec, KeyIsNineteenBytesAndRestartsForEveryValue) {
  EXPECT_EQ(frontend_key().size(), 19u);
  // The same bytes encode the same way wherever they occur: position 0 of
  // every value uses key byte 0.
  std::string a = "same start, then more";
  EXPECT_EQ(encrypt_data(a).substr(0, 8), encrypt_data(a.substr(0, 6)).substr(0, 8));
  EXPECT_EQ(encrypt_data(""), "");
  EXPECT_EQ(decrypt_data(""), "");
}

TEST(Codec, KnownVector) {
  // Worked out with an independent Base64 and XOR: key "0123456789abcdefghi".
  const std::string key = "0123456789abcdefghi";
  const std::string plain = "澜岫题库 Larkspan!";
  EXPECT_EQ(encrypt_with(plain, key), "1o+u1oae35Wg3NvxQygEFAwbGVFfEw==");
  EXPECT_EQ(decrypt_with("1o+u1oae35Wg3NvxQygEFAwbGVFfEw==", key), plain);
}

TEST(Codec, DecodingSkipsForeignCharactersAndRefusesIncompleteGroups) {
  std::string enc = encrypt_data(sample(100));
  std::string broken;
  for (size_t i = 0; i < enc.size(); ++i) {
    broken += enc[i];
    if (i % 10 == 9) broken += (i % 20 == 19) ? "\r\n" : "\n*";
  }
  EXPECT_EQ(decrypt_data(broken), sample(100));
  EXPECT_THROW(decrypt_data(enc.substr(0, enc.size() - 1)), ValueError);
  EXPECT_THROW(decrypt_data("abc"), ValueError);
  EXPECT_THROW(decrypt_data("a=bc"), ValueError);
}

}  // namespace
}  // namespace larkspan::gui
