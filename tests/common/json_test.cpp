/*
 * Pins the exact text of the JSON writers and the limits of the readers. The same values go
 * through dumps_ascii, dumps_utf8 and ascii_json_to_utf8, and the three must agree: rewriting the
 * ASCII form has to give the UTF-8 form byte for byte. Short tables fix the rules, then long texts
 * and long arrays check that copying in blocks changes nothing. The reading tests look up members
 * in written text and probe nesting around kMaxJsonDepth. The tests share no state, only the
 * helper that builds nested text.
 */
#include "larkspan/common/json.h"

#include <gtest/gtest.h>

#include "larkspan/common/errors.h"

namespace larkspan {
namespace {

// One value with its expected text in both forms; the ASCII text also serves as input to the
// rewriting.
struct DumpCase {
  const char* name;
  Json value;
  const char* ascii;
  const char* utf8;
};

TEST(JsonDumps, MatchesTheStoredAndTheAnswerForms) {
  const DumpCase cases[] = {
      {"list", Json::array({"a", 1, 2.5, nullptr, true}), R"(["a", 1, 2.5, null, true])",
       R"(["a", 1, 2.5, null, true])"},
      {"chinese", Json::array({"知识点"}), R"(["\u77e5\u8bc6\u70b9"])", R"(["知识点"])"},
      {"map keeps order", Json{{"z", 1}, {"a", Json::object()}}, R"({"z": 1, "a": {}})",
       R"({"z": 1, "a": {}})"},
      {"controls", Json("a\"b\\c\n\t\x01"), R"("a\"b\\c\n\t\u0001")", R"("a\"b\\c\n\t\u0001")"},
      {"astral", Json("\xF0\x9F\x98\x80"), R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"float whole", Json(1.0), "1.0", "1.0"},
      {"empty list", Json::array(), "[]", "[]"},
      {"invalid utf8", Json(std::string("a\xFF")), R"("a\ufffd")", "\"a\xEF\xBF\xBD\""},
      {"plain runs between escapes", Json("ab \"c\" 题\\d\x7f~ end"), R"("ab \"c\" \u9898\\d\u007f~ end")",
       R"("ab \"c\" 题\\d)" "\x7f" R"(~ end")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dumps_ascii(c.value), c.ascii) << c.name;
    EXPECT_EQ(dumps_utf8(c.value), c.utf8) << c.name;
    // The stored form rewritten for an answer is the answer form itself.
    EXPECT_EQ(ascii_json_to_utf8(c.ascii), c.utf8) << c.name;
  }
}

// The writer copies runs that need no escape several bytes at a time: every
// kind of character that does need one is placed at each offset of a longer
// text, so that it falls on every position of a block and across blocks.
TEST(JsonDumps, EscapesAtEveryOffsetOfALongText) {
  struct Piece {
    const char* name;
    std::string raw, ascii, utf8;
  };
  // U+FFFD in UTF-8, the character written in place of bytes that do not decode.
  const std::string fffd = "\xEF\xBF\xBD";
  // Broken input is replaced byte by byte, not once per sequence: the two bytes of the cut
  // sequence give two replacement characters, and the three of the encoded surrogate give three. A
  // genuine U+FFFD in the input passes through as one character.
  const Piece pieces[] = {
      {"quote", "\"", "\\\"", "\\\""},
      {"backslash", "\\", "\\\\", "\\\\"},
      {"newline", "\n", "\\n", "\\n"},
      {"control", "\x01", "\\u0001", "\\u0001"},
      {"delete", "\x7f", "\\u007f", "\x7f"},
      {"chinese", "题", "\\u9898", "题"},
      {"astral", "\xF0\x9F\x98\x80", "\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"genuine replacement character", fffd, "\\ufffd", fffd},
      {"bad byte", "\xFF", "\\ufffd", fffd},
      {"cut sequence", "\xE4\xB8", "\\ufffd\\ufffd", fffd + fffd},
      {"encoded surrogate", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd", fffd + fffd + fffd},
      {"overlong", "\xC0\xAF", "\\ufffd\\ufffd", fffd + fffd},
  };
  // Seventeen letters give offsets 0 to 17, which carry a piece across both an 8-byte and a
  // 16-byte boundary.
  const std::string plain = "abcdefghijklmnopq";
  for (const auto& p : pieces) {
    for (size_t at = 0; at <= plain.size(); ++at) {
      // The "xyz" keeps plain text behind the piece even at the last offset, where plain has
      // nothing left to give.
      const std::string before = plain.substr(0, at), after = plain.substr(at) + "xyz";
      const Json text = before + p.raw + after;
      EXPECT_EQ(dumps_ascii(text), "\"" + before + p.ascii + after + "\"") << p.name << " at " << at;
      EXPECT_EQ(dumps_utf8(text), "\"" + before + p.utf8 + after + "\"") << p.name << " at " << at;
      EXPECT_EQ(ascii_json_to_utf8(dumps_ascii(text)), dumps_utf8(text)) << p.name << " at " << at;
      // The same character twice in a row and at the very end.
      EXPECT_EQ(dumps_utf8(Json(before + p.raw + p.raw)), "\"" + before + p.utf8 + p.utf8 + "\"") << p.name;
    }
  }
}

// Escapes the stored form never writes, or that do not make a character:
// kept as they are.
TEST(JsonAsciiToUtf8, KeepsWhatIsNoCharacterOfItsOwn) {
  // An escaped backslash is consumed as a pair, otherwise the u9898 behind it would look like an
  // escape. In "high surrogate twice" the first has no partner and stays, while the second joins
  // the low one. The texts that stop inside an escape check that nothing is read past the end.
  const struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"escaped backslash before u", R"("\\u9898")", R"("\\u9898")"},
      {"escaped ascii", R"("\u0041\u001f")", R"("\u0041\u001f")"},
      {"upper-case hex", R"("\u9AD8")", "\"\xE9\xAB\x98\""},
      {"lone high surrogate", R"("\ud83dx")", R"("\ud83dx")"},
      {"lone low surrogate", R"("\ude00")", R"("\ude00")"},
      {"high surrogate twice", R"("\ud83d\ud83d\ude00")", "\"\\ud83d\xF0\x9F\x98\x80\""},
      {"short escape at the end", "\"\\u12", "\"\\u12"},
      {"backslash at the end", "\"\\", "\"\\"},
      {"no escape", R"({"a": [1, 2.5, true]})", R"({"a": [1, 2.5, true]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_json_to_utf8(c.in), c.out) << c.name;
}

TEST(JsonMemberText, FindsAMemberOfTheOuterObjectOnly) {
  // Two decoys come before the real member: a string that contains "data": and an inner object
  // with its own "data" key. A plain text search would stop at one of them.
  const std::string stored = dumps_ascii(Json{{"status", "done"},
                                               {"note", "a \"data\": {x} [y"},
                                               {"inner", Json{{"data", 1}}},
                                               {"data", Json{{"q", Json::array({"}", "]", "\\"})}, {"n", 2}}},
                                               {"message", "成功"}});
  const auto data = json_member_text(stored, "data");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(loads(*data), (Json{{"q", Json::array({"}", "]", "\\"})}, {"n", 2}}));
  EXPECT_EQ(json_member_text(stored, "message"), R"("\u6210\u529f")");
  EXPECT_EQ(json_member_text(stored, "status"), R"("done")");
  // Blanks, tabs and line breaks around keys and values are skipped, and the returned number
  // carries no trailing blank.
  EXPECT_EQ(json_member_text(" {\n\"n\" :\t-1.5e3 , \"t\":true}", "n"), "-1.5e3");
  EXPECT_EQ(json_member_text(R"({"n": 1, "t": true})", "t"), "true");

  // Damaged text yields no value instead of an exception, the same answer as for an absent member.
  const struct {
    const char* name;
    std::string text;
  } none[] = {
      {"only inside", R"({"status": "done", "inner": {"data": 1}, "s": "\"data\": 2"})"},
      {"an array", R"([{"data": {}}])"},
      {"empty object", "{}"},
      {"empty text", ""},
      {"cut short", stored.substr(0, stored.size() / 2)},
      {"bracket of the wrong kind", R"({"data": {"a": [1}]})"},
      {"closing bracket first", R"({"data": ]})"},
      {"unended string", R"({"data": "abc)"},
      {"raw control character", "{\"data\": \"a\nb\"}"},
      {"member without value", R"({"data": , "x": 1})"},
      {"key without colon", R"({"data" {}})"},
      {"no separator before", R"({"a": 1 "data": {}})"},
      {"nested past the limit", "{\"data\": " + std::string(kMaxJsonDepth + 1, '[') +
                                    std::string(kMaxJsonDepth + 1, ']') + "}"},
  };
  // The limit counts levels inside the member's value, not the outer object: kMaxJsonDepth
  // brackets below "data" are accepted and one more is refused.
  for (const auto& c : none) EXPECT_FALSE(json_member_text(c.text, "data").has_value()) << c.name;
  // Exactly at the limit is walked.
  EXPECT_TRUE(json_member_text("{\"data\": " + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}",
                               "data")
                  .has_value());
}

TEST(JsonDumps, IndentPutsItemsOnLines) {
  DumpOptions o;
  o.ensure_ascii = false;
  o.indent = 2;
  // Each level adds two blanks, and a line ends in a bare comma without the blank used in the
  // one-line form.
  EXPECT_EQ(dumps(Json{{"a", Json::array({1, 2})}}, o), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
}

// A long array is written in blocks side by side: the text is the one its
// items give written one after another, in every form.
TEST(JsonDumps, ALongArrayIsTheItemsInOrder) {
  Json items = Json::array();
  // Objects, strings and numbers alternate, so neighbouring items differ in kind and length, and
  // any item lost, doubled or out of order shows up.
  for (int i = 0; i < 1500; ++i) {
    if (i % 3 == 0) items.push_back(Json{{"number", std::to_string(i)}, {"stem", "第" + std::to_string(i) + "题 \"x\"\n"},
                                         {"parts", Json::array({i, 0.5 * i, nullptr, true})}});
    else if (i % 3 == 1) items.push_back("选项 " + std::to_string(i));
    else items.push_back(i * 1.25);
  }
  DumpOptions utf8;
  utf8.ensure_ascii = false;
  DumpOptions compact;
  // Only the separators change here; ensure_ascii keeps its default, so the two option sets differ
  // in escaping as well.
  compact.item_separator = ",";
  compact.key_separator = ":";
  for (const DumpOptions* o : {&utf8, &compact}) {
    std::string expected = "[";
    // Each item is written alone and joined by hand, with a separator before every item but the
    // first.
    for (size_t i = 0; i < items.size(); ++i) expected += (i ? std::string(o->item_separator) : "") + dumps(items[i], *o);
    EXPECT_EQ(dumps(items, *o), expected + "]");
  }
  std::string expected = "[";
  for (size_t i = 0; i < items.size(); ++i) expected += (i ? ", " : "") + dumps_ascii(items[i]);
  EXPECT_EQ(dumps_ascii(items), expected + "]");
  // The array must give the same text as a member of an object as it does at the top level.
  EXPECT_EQ(dumps_ascii(Json{{"questions", items}}), "{\"questions\": " + expected + "]}");

  Json texts = Json::array();
  // Strings only: an indented object written alone starts at level zero, so its inner lines would
  // not match those inside the array.
  for (int i = 0; i < 1000; ++i) texts.push_back("行" + std::to_string(i));
  DumpOptions indented;
  indented.indent = 2;
  std::string lines = "[\n  ";
  for (size_t i = 0; i < texts.size(); ++i) lines += (i ? ",\n  " : "") + dumps(texts[i], indented);
  EXPECT_EQ(dumps(texts, indented), lines + "\n]");
}

TEST(JsonLoads, BadTextIsAValueError) {
  // loads throws on bad text, while loads_or_discarded hands back a discarded value that the
  // caller has to test for.
  EXPECT_THROW(loads("{bad"), ValueError);
  EXPECT_EQ(loads(R"({"k": [1]})")["k"][0], 1);
  EXPECT_TRUE(loads_or_discarded("nope").is_discarded());
}

// Text `depth` levels deep: arrays and objects in turn, a string of brackets
// and escaped quotes at the bottom.
std::string nested(size_t depth) {
  std::string open, close;
  for (size_t i = 0; i < depth; ++i) {
    // Even levels are arrays and odd ones objects. Closers go in at the front so that they come
    // out in reverse order: depth 2 gives an array around an object.
    open += i % 2 ? "{\"k\": " : "[";
    close.insert(0, i % 2 ? "}" : "]");
  }
  return open + R"("[[{{\"[")" + close;
}

TEST(JsonLoads, NestingPastTheLimitIsRefusedBeforeParsing) {
  // Exactly at the limit parses; one more level is refused by both readers.
  Json deepest = loads(nested(kMaxJsonDepth));
  const Json* v = &deepest;
  // Each step goes down one level, so after kMaxJsonDepth steps v must stand on the string at the
  // bottom.
  for (size_t i = 0; i < kMaxJsonDepth; ++i) v = v->is_array() ? &(*v)[0] : &(*v)["k"];
  EXPECT_EQ(*v, "[[{{\"[");
  EXPECT_TRUE(json_depth_within_limit(nested(kMaxJsonDepth)));
  EXPECT_FALSE(json_depth_within_limit(nested(kMaxJsonDepth + 1)));
  // Caught by hand because the message is compared too; it spells out the limit as 512, where the
  // other checks use kMaxJsonDepth.
  try {
    loads(nested(kMaxJsonDepth + 1));
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "JSON 嵌套层数超过 512 层");
  }
  EXPECT_TRUE(loads_or_discarded(nested(kMaxJsonDepth + 1)).is_discarded());
  // Far past any stack: refused at once, no crash.
  EXPECT_FALSE(json_depth_within_limit(std::string(1000000, '[')));
  // Every bracket is closed, so depth alone is the reason for the refusal.
  EXPECT_THROW(loads(std::string(1000000, '[') + std::string(1000000, ']')), ValueError);

  // Brackets inside strings, escaped quotes and backslashes do not count;
  // siblings do not add up.
  const std::string many_in_string = "[\"" + std::string(2000, '[') + "\\\\\", \"\\\"" + std::string(2000, '{') + "\"]";
  // The first string ends in an escaped backslash, so the quote after it does close the string;
  // the second begins with an escaped quote, which does not. Misreading either would count 2000
  // brackets as levels.
  EXPECT_EQ(loads(many_in_string).size(), 2u);
  std::string siblings = "[";
  for (int i = 0; i < 2000; ++i) siblings += (i ? ", " : "") + std::string("[[1]]");
  // More than 4000 opening brackets, but never over three levels at once: a closed level has to be
  // taken off the count.
  EXPECT_EQ(loads(siblings + "]").size(), 2000u);
}

}  // namespace
}  // namespace larkspan
