// Hashes, identifiers, Base64, time texts, value conversions, logging, paths.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "larkspan/common/crypto.h"
#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/time.h"
#include "larkspan/common/value.h"
#include "larkspan/platform/paths.h"
#include "support/temp_dir.h"

namespace larkspan {
namespace {

TEST(Crypto, DigestsAndIdentifiers) {
  // The published test vector for "abc"; the MD5 value below is that of empty input.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = uuid4();
    // Guards the fixed positions read below: index 14 holds the version digit and index 19 the
    // variant, which is 8, 9, a or b.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
    seen.insert(id);
  }
  // The set drops duplicates, so 50 entries mean that no identifier came twice.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Crypto, Base64IsStrict) {
  EXPECT_EQ(base64_encode("hello!?"), "aGVsbG8hPw==");
  // Strict decoding still accepts a line break between groups.
  EXPECT_EQ(base64_decode("aGVsbG8h\nPw==").value(), "hello!?");
  // In turn: an incomplete group, padding in the middle, a foreign character, and padding with no
  // data.
  for (const char* bad : {"aGVsbG8", "aGV=bG8h", "a*==", "===="}) EXPECT_FALSE(base64_decode(bad)) << bad;
  // Only the alphabet is checked, not the grouping: these five characters pass although they do
  // not decode.
  EXPECT_TRUE(is_base64_text("ab+/="));
  EXPECT_FALSE(is_base64_text("ab\"><script>"));
}

TEST(Crypto, LenientBase64SkipsForeignCharacters) {
  struct Case {
    const char* text;
    // nullopt means the text was refused; an empty string is a valid result, as for input made up
    // of foreign characters alone.
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"*\r\n", ""},
      {"aGVs\r\nbG8h-Pw==\n", "hello!?"},
      {"a G V s b G 8 h", "hello!"},
      {"aGVsbG8", std::nullopt},    // not complete groups of four
      {"aGV=bG8h", std::nullopt},   // padding inside
      {"aGVs*bG8", std::nullopt},
  };
  // Characters are dropped first and groups counted afterwards: "aGVs*bG8" leaves seven characters
  // and is refused. A "-" is dropped too, not read as a URL-safe digit.
  for (const auto& c : cases) EXPECT_EQ(base64_decode_lenient(c.text), c.want) << c.text;
}

TEST(Time, UtcTextForms) {
  using namespace std::chrono;
  system_clock::time_point whole{seconds(1776076200)};  // 2026-04-13T10:30:00Z
  // Zero microseconds leave out the fraction, which gives 25 characters; otherwise six digits and
  // a point make it 32.
  EXPECT_EQ(utc_iso(whole), "2026-04-13T10:30:00+00:00");
  EXPECT_EQ(utc_iso(whole + microseconds(123456)), "2026-04-13T10:30:00.123456+00:00");
  EXPECT_LT(utc_iso(whole), utc_iso(whole + microseconds(1)));  // "+" sorts before "."
  std::string now = utc_now_iso();
  EXPECT_TRUE(now.size() == 25 || now.size() == 32) << now;
}

TEST(Value, TruthinessDisplayAndLenientNumbers) {
  EXPECT_FALSE(value::truthy(Json()));
  EXPECT_FALSE(value::truthy(Json::array()));
  EXPECT_FALSE(value::truthy(Json("")));
  EXPECT_FALSE(value::truthy(Json(0.0)));
  // Any non-empty text is true, even "0", while the number 0.0 is false.
  EXPECT_TRUE(value::truthy(Json("0")));
  EXPECT_EQ(value::display_text(Json()), "None");
  EXPECT_EQ(value::display_text(Json(true)), "True");
  EXPECT_EQ(value::display_text(Json(1.0)), "1.0");
  EXPECT_EQ(value::display_text(Json::array({"a", 1, nullptr})), "['a', 1, None]");
  // Text inside a container is quoted in the Python manner: single quotes, or double ones when it
  // contains an apostrophe.
  EXPECT_EQ(value::display_text(Json{{"k", "it's"}}), "{'k': \"it's\"}");
  EXPECT_EQ(value::to_int(Json(" 12 ")), 12);
  // A fractional number is cut to 2, but the text "1.5" below is refused.
  EXPECT_EQ(value::to_int(Json(2.7)), 2);
  EXPECT_THROW(value::to_int(Json("1.5")), ValueError);
  EXPECT_THROW(value::to_int(Json("abc")), ValueError);
  // The smallest 64-bit value still fits; 2^63 in the next line is one past the largest and throws
  // instead of wrapping.
  EXPECT_EQ(value::to_int(Json("-9223372036854775808")), std::numeric_limits<int64_t>::min());
  EXPECT_THROW(value::to_int(Json("9223372036854775808")), ValueError);
  EXPECT_DOUBLE_EQ(value::to_float(Json("2.5")), 2.5);
  EXPECT_TRUE(std::isinf(value::to_float(Json("inf"))));
  EXPECT_THROW(value::to_float(Json("1,5")), ValueError);
}

TEST(Strings, PercentCodingAndSplitting) {
  // "%zz" and a lone "%" at the end are no valid codes and stay as they are.
  EXPECT_EQ(str::percent_decode("a%2Fb%zz%"), "a/b%zz%");
  // Encoding works on UTF-8 bytes, so one Chinese character gives three codes, and the slash is
  // encoded as well.
  EXPECT_EQ(str::percent_encode("a b/题"), "a%20b%2F%E9%A2%98");
  EXPECT_EQ(str::split("a,,b", ",").size(), 3u);
  EXPECT_EQ(str::replace_all("aXbX", "X", "--"), "a--b--");
}

TEST(Logging, PatternsAndUpperCaseLevels) {
  std::vector<std::string> lines;
  // Sinks are shared by the whole process, so earlier ones are cleared first. The reset after
  // logging also removes the callback before lines, which it holds by reference, goes out of
  // scope.
  logging::reset();
  logging::add_callback_sink([&](logging::Level, const std::string&, const std::string& line) { lines.push_back(line); },
                             {"[worker] %(levelname)s %(name)s: %(message)s 100%", "", logging::Level::Info});
  auto log = logging::get_logger("larkspan.test");
  log->warn("题目 {} 已导入", 3);
  // Below the sink's Info level, so it must not reach lines.
  log->debug("hidden");
  logging::reset();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[worker] WARNING larkspan.test: 题目 3 已导入 100%");
}

TEST(Paths, ScopedTempDirIsRemoved) {
  // Declared outside the block so that the path can still be checked after t is destroyed.
  std::filesystem::path p;
  {
    platform::ScopedTempDir t("lp_test_");
    p = t.path();
    EXPECT_TRUE(std::filesystem::is_directory(p));
    EXPECT_EQ(p.filename().string().rfind("lp_test_", 0), 0u);
    // A file in a subfolder makes the directory non-empty, so the removal has to be recursive.
    test::write_file(p / "a" / "b.txt", "x");
  }
  EXPECT_FALSE(std::filesystem::exists(p));
}

}  // namespace
}  // namespace larkspan
