// Pure parts of the request handling: the error table, body
// decoding, target splitting and the route table's first-match order.
#include <gtest/gtest.h>

#include <set>

#include "larkspan/common/errors.h"
#include "larkspan/http/body_buffer.h"
#include "larkspan/http/envelope.h"
#include "larkspan/server/request_context.h"
#include "larkspan/server/route_table.h"
#include "larkspan/server/routes/system.h"
#include "larkspan/server/routes/update.h"

namespace larkspan::server {
namespace {

// Calls the request-handling functions directly, with no server or socket, and compares their
// results with tables of expected values. A request's path through them runs from splitting the
// target and query, through choosing a row by method and path, to the row's body limit and the
// reading of its arguments and JSON body. Failures show up as ValueError or as an error code
// turned into a status. The tests share no state, so they can run in any order. Settings, version
// and update-address helpers are checked the same way at the end.
TEST(ErrorTable, EveryCodeMapsToItsStatus) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"QUESTION_NOT_FOUND", 404}, {"DUPLICATE_QUESTION", 400}, {"INVALID_OPC", 400},
      {"INVALID_FORMAT", 400},     {"WORKER_BUSY", 503},        {"TASK_NOT_FOUND", 404},
      {"DATABASE_ERROR", 500},     {"INVALID_PARAMETER", 400},  {"BANK_NOT_FOUND", 404},
      {"BASKET_ITEM_NOT_FOUND", 400}, {"FILE_NOT_FOUND", 404},  {"INVALID_FILE", 400},
      {"KNOWLEDGE_POINT_NOT_FOUND", 404}, {"NOT_FOUND", 404},   {"MEDIA_NOT_FOUND", 404},
      // Codes the routes use beyond the first table get the status their meaning calls for.
      {"BANK_EXISTS", 409},        {"NO_ACTIVE_BANK", 400},     {"SNAPSHOT_NOT_FOUND", 404},
      {"BASKET_CLEAR_FAILED", 500}, {"INTERNAL_ERROR", 500},    {"BASKET_NOT_FOUND", 500},
      {"DISK_FULL", 507},          {"DATABASE_BUSY", 503},
      {"", 500},                   {"not_found", 500},
  };
  // The last two rows pin the fallback: an empty code and the lower-case "not_found" both give
  // 500, so the lookup is case-sensitive and an unlisted code counts as a server error.
  for (const auto& [code, status] : cases) EXPECT_EQ(status_for_error(code), status) << code;
}

TEST(Envelope, KeysInOrder) {
  // Compared as text, not as parsed JSON, so key order, the space after each comma and colon, and
  // unescaped Chinese characters are all part of the contract.
  EXPECT_EQ(dumps_utf8(success()), R"({"success": true, "data": null, "message": "操作成功"})");
  EXPECT_EQ(dumps_utf8(error("X_Y", "坏")), R"({"success": false, "error": "X_Y", "message": "坏"})");
  // A byte that is not UTF-8 becomes U+FFFD instead of failing. The literal is split because "b"
  // is a hex digit and would otherwise be read as part of the \xff escape.
  EXPECT_EQ(json_default(std::string("a\xff" "b")), "a\xEF\xBF\xBD" "b");
}

TEST(JsonBody, EncodingsAreDetectedFromTheFirstBytes) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded zero bytes; a plain literal would end at the first one. In the
  // BOM row, "-N" is the byte pair 2D 4E, which read low byte first is U+4E2D.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"a\": \"\xE4\xB8\xAD\"}"s, "中"},
      {"\xEF\xBB\xBF{\"a\": \"x\"}"s, "x"},
      {"{\0\"\0a\0\"\0:\0\"\0y\0\"\0}\0"s, "y"},                      // UTF-16-LE without BOM
      {"\0{\0\"\0a\0\"\0:\0\"\0z\0\"\0}"s, "z"},                      // UTF-16-BE without BOM
      {"\xFF\xFE{\0\"\0a\0\"\0:\0\"\0-N\"\0}\0"s, "中"},      // UTF-16 with BOM, U+4E2D
      {"{\0\0\0\"\0\0\0a\0\0\0\"\0\0\0:\0\0\0\"\0\0\0w\0\0\0\"\0\0\0}\0\0\0"s, "w"},  // UTF-32-LE
  };
  for (const auto& [bytes, want] : cases) {
    Json v = parse_json_body(bytes);
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v["a"], want);
  }
  // The decoder accepts any top-level JSON value, so a caller that needs an object has to check
  // for one itself.
  EXPECT_TRUE(parse_json_body("null").is_null());
  EXPECT_TRUE(parse_json_body("[1, 2]").is_array());
  try {
    parse_json_body("{");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "请求体必须是有效的 JSON");
  }
  // Unlike json_default, which replaces a bad byte, the body decoder refuses it.
  EXPECT_THROW(parse_json_body("{\"a\": \"\xff\"}"), ValueError);
  EXPECT_THROW(parse_json_body("{\0\"\0"s + "\0\xD8"s), ValueError);  // lone surrogate in UTF-16-LE
}

// A body kept in pieces parses as the same bytes in one piece would, with
// the pieces given back as they are read: characters, escapes and a BOM cut
// at a piece's edge, nesting counted across pieces, duplicate keys as the
// parser keeps them, and the same refusals.
TEST(JsonBody, ABodyInPiecesParsesAsItsBytesWould) {
  using namespace std::string_literals;
  const size_t piece = BodyBuffer::kPieceBytes;
  // A text whose byte at `at` is the first of `bytes`, padded with a string
  // member before it.
  auto at_edge = [&](const std::string& bytes, size_t at) {
    // The head is 9 bytes and the closing quote, comma and space are 3, so at = 20 gives 9 + 8 + 3
    // and `bytes` starts at offset 20. `at` must be at least 12, or the unsigned subtraction wraps
    // to a huge length.
    const std::string head = "{\"pad\": \"";
    return head + std::string(at - head.size() - 3, 'p') + "\", " + bytes;
  };
  // The offsets count back from the piece's edge. The text before the first Chinese character is 6
  // bytes long, so starting at piece - 7 puts E4 at piece - 1 and its other two bytes in the next
  // piece. In the escape row the backslash is the last byte of one piece and "u4e2d" opens the
  // next.
  const std::vector<std::pair<std::string, std::string>> same = {
      {at_edge("\"a\": \"\xE4\xB8\xAD\xE6\x96\x87\"}", piece - 7), "中文 cut after its first byte"},
      {at_edge("\"a\": \"\xF0\x9F\x98\x80\"}", piece - 8), "a 4-byte character cut in two"},
      {at_edge("\"a\": \"x\\u4e2d\\\"y\"}", piece - 8), "escapes cut"},
      {at_edge("\"a\": 1.5e3, \"a\": [true, null]}", piece - 7), "a number cut, a key repeated"},
      {"\xEF\xBB\xBF" + at_edge("\"a\": 1}", piece), "a BOM and a piece edge"},
  };
  for (const auto& [text, why] : same) {
    BodyBuffer body;
    // Slices of 1000 bytes show that the way a body arrives does not matter; the refused bodies
    // below are appended in one call instead.
    for (size_t i = 0; i < text.size(); i += 1000) body.append(std::string_view(text).substr(i, 1000));
    // Without a second piece the comparison would pass without ever crossing an edge.
    ASSERT_GT(body.pieces().size(), 1u) << why;
    // The BOM is taken off the reference text, so the expected value does not depend on how
    // Json::parse treats one.
    const std::string plain = text.rfind("\xEF\xBB\xBF", 0) == 0 ? text.substr(3) : text;
    EXPECT_EQ(parse_json_body(std::move(body)), Json::parse(plain)) << why;
    // Reading the moved-from buffer is deliberate: parsing must have given back its pieces.
    EXPECT_TRUE(body.empty()) << why;
  }
  // Refused as the same bytes in one piece are.
  const std::string utf8_fault = "'utf-8' codec can't decode bytes near position ";
  // Error positions count from the start of the whole body and name the broken character's first
  // byte: piece - 1 in the first row, piece in the second. The nesting row opens 1 object + 300 +
  // 212 arrays = 513 levels. Its quoted "]]" straddles the edge and must not count as closing
  // brackets, or the depth would come out as 511. The number 1e999 is valid JSON grammar but too
  // large for a double, so it has its own message.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {at_edge("\"a\": \"\xE4\xB8\"}", piece - 7), utf8_fault + std::to_string(piece - 1) + ": invalid UTF-8"},
      {at_edge("\"a\": \"\xE4\"", piece - 6) + "\xB8", utf8_fault + std::to_string(piece) + ": invalid UTF-8"},
      {at_edge("\"a\": " + std::string(300, '[') + "\"]]\", " + std::string(212, '[') + std::string(512, ']'),
               piece - 307),
       "请求体的 JSON 嵌套层数超过 512 层"},
      {at_edge("\"a\": 1", piece - 3), "请求体必须是有效的 JSON"},
      {at_edge("\"a\": 1e999}", piece - 4), "请求体中的数值超出范围"},
  };
  for (const auto& [text, message] : refused) {
    BodyBuffer body;
    body.append(text);
    ASSERT_GT(body.pieces().size(), 1u) << message;
    try {
      parse_json_body(std::move(body));
      // ADD_FAILURE records the miss and lets the remaining rows run, where FAIL would leave the
      // test.
      ADD_FAILURE() << "accepted: " << message;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  // Nested to the limit and no deeper is read.
  BodyBuffer deep;
  // One array fewer than the refused body: 1 + 300 + 211 = 512 levels, exactly the limit, and
  // closed properly.
  deep.append(at_edge("\"a\": " + std::string(300, '[') + "\"]]\", " + std::string(211, '[') + std::string(511, ']') + "}",
                      piece - 307));
  EXPECT_TRUE(parse_json_body(std::move(deep)).is_object());
  // Joined, the pieces give the body back whole.
  BodyBuffer body;
  // The trailing z's make this invalid JSON, which is fine because joining does not parse. The
  // length is 4 * piece + 17, so several pieces have to be put together in order.
  const std::string bytes = at_edge("\"a\": 1}", piece + 10) + std::string(3 * piece, 'z');
  body.append(bytes);
  EXPECT_EQ(body.size(), bytes.size());
  EXPECT_EQ(body.take_joined(), bytes);
  EXPECT_TRUE(body.empty());
}

TEST(Target, SplitAndQuery) {
  // The query comes back without its question mark, and the fragment is dropped.
  EXPECT_EQ(split_target("/api/x?a=1#frag"), (std::pair<std::string, std::string>{"/api/x", "a=1"}));
  // A scheme and host in the target are discarded, so they have no effect on which path is routed.
  EXPECT_EQ(split_target("http://evil:1/health?q=2").first, "/health");
  EXPECT_EQ(split_target("//host/health").first, "/health");
  // Parameters after a semicolon are cut from the last path segment only; the next check keeps the
  // one in an earlier segment.
  EXPECT_EQ(split_target("/api/questions/abc;v=1").first, "/api/questions/abc");
  EXPECT_EQ(split_target("/a;b/c").first, "/a;b/c");
  // The first of repeated keys wins, blank values are dropped with or without "=", and so is "_t".
  // Both "+" and %20 decode to a space, and %FF, which is not UTF-8, becomes U+FFFD.
  auto q = parse_query("page=2&page=5&keyword=&keyword&_t=9&k=a+b%20c&x=%E4%B8%AD&bad=%FF");
  EXPECT_EQ(q["page"], "2");
  // count is used for absent keys because operator[] would insert them.
  EXPECT_EQ(q.count("keyword"), 0u);
  EXPECT_EQ(q.count("_t"), 0u);
  EXPECT_EQ(q["k"], "a b c");
  EXPECT_EQ(q["x"], "中");
  EXPECT_EQ(q["bad"], "\xEF\xBF\xBD");
}

// `args` is the full set of expected values, path and query together, so an extra captured value
// fails the case as much as a missing one.
struct RouteCase {
  std::string method, target, handler;
  RouteValues args;
};

TEST(RouteTable, FirstMatchWins) {
  // Adding or removing a route means changing this number, which makes an accidental change to the
  // table visible.
  ASSERT_EQ(route_entries().size(), 98u);
  // Fixed paths such as /api/questions/types and /api/banks/reorder must win over the rows that
  // capture an id or path there, or "types" would be read as a question id. Path values are
  // decoded after matching, so a%2Fb stays one segment and yields "a/b", while "+" stays a plus,
  // unlike in a query. A query value overrides a path value of the same name: A/edit?id=B gives B.
  const std::vector<RouteCase> cases = {
      {"GET", "/health", "_health", {}},
      {"GET", "/health//", "_health", {}},
      {"GET", "/wps-addin", "_wps_addin", {}},
      {"GET", "/wps-addin/", "_wps_addin", {}},
      {"GET", "/wps-addin/sidebar/a.js", "_wps_addin", {{"subpath", "sidebar/a.js"}}},
      {"GET", "/api/questions/types", "_question_types", {}},
      {"GET", "/api/questions/usage", "_usage_stats", {}},
      {"GET", "/api/questions/search?keyword=x", "_question_list", {{"keyword", "x"}}},
      {"GET", "/api/questions/a%2Fb", "_question_detail", {{"id", "a/b"}}},
      {"GET", "/api/questions/a+b", "_question_detail", {{"id", "a+b"}}},
      {"GET", "/api/questions/abc;v=1", "_question_detail", {{"id", "abc"}}},
      {"PUT", "/api/questions/A/edit?id=B", "_question_edit", {{"id", "B"}}},
      {"PUT", "/api/banks/reorder", "_banks_reorder", {}},
      {"PUT", "/api/banks/x.lqbx", "_bank_update", {{"path", "x.lqbx"}}},
      {"DELETE", "/api/dbs/x", "_db_unregister", {{"path", "/x"}}},
      {"GET", "/api/task/t1/status", "_task_status", {{"id", "t1"}}},
      {"GET", "/api/assets/live2d/m.moc3", "_handle_asset", {{"subpath", "live2d/m.moc3"}}},
      {"GET", "/api/no-such/thing", "_serve_plugin_root_resource", {{"alias", "api"}, {"subpath", "no-such/thing"}}},
      {"POST", "/__plugin__/x/y", "_plugin_proxy_handler", {{"proxy_path", "x/y"}}},
      {"GET", "/api/metadata/change-log?limit=5&db_path=%2Ftmp%2Fb.lqbx", "_change_log_list",
       {{"limit", "5"}, {"db_path", "/tmp/b.lqbx"}}},
  };
  for (const auto& c : cases) {
    auto m = resolve_route(c.method, c.target);
    // Must be fatal, since the next lines dereference the match.
    ASSERT_TRUE(m) << c.method << " " << c.target;
    EXPECT_EQ(m->route->name, c.handler) << c.target;
    EXPECT_EQ(m->values, c.args) << c.target;
  }
  // Methods match exactly, so "get" finds nothing, and a path known under GET is still no match
  // under POST.
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/"}, {"GET", "/nothing"}, {"POST", "/api/questions/abc"}, {"get", "/health"}}) {
    EXPECT_FALSE(resolve_route(method, target)) << method << " " << target;
  }
}

TEST(RouteTable, RowsHoldTheirHandlers) {
  // Every row holds its handler; only uploads and forwarded requests take
  // bodies other than JSON.
  std::set<std::string> without, any_body;
  // The sets hold names, so rows sharing a handler name collapse into one entry.
  for (const auto& row : route_entries()) {
    if (!row.handler) without.insert(row.name);
    if (row.any_body) any_body.insert(row.name);
  }
  EXPECT_TRUE(without.empty());
  EXPECT_EQ(any_body, (std::set<std::string>{"_bank_import_file", "_plugins_install", "_plugin_proxy_handler"}));
}


// Each row carries the body size it takes; the configured limit caps them
// all, and a request that no row takes gets the smallest.
TEST(RouteTable, EachRowTakesTheBodyItsRowNames) {
  constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
  struct Case {
    std::string method, target;
    std::uint64_t at_256, at_8;  // under a configured limit of 256 MiB, of 8 MiB
  };
  // The expected value is the smaller of the row's size and the configured limit: batch-delete
  // gives min(16, 256) = 16 and min(16, 8) = 8 MiB, while settings stays at 1 MiB under both.
  const std::vector<Case> cases = {
      {"POST", "/api/questions/batch-import", 256 * MiB, 8 * MiB},
      {"POST", "/api/questions", 256 * MiB, 8 * MiB},
      {"PUT", "/api/questions/q1/edit", 256 * MiB, 8 * MiB},
      {"POST", "/api/util/opc-to-html", 256 * MiB, 8 * MiB},
      {"POST", "/api/plugins/install", 256 * MiB, 8 * MiB},
      {"PUT", "/__plugin__/x/y", 256 * MiB, 8 * MiB},
      {"POST", "/api/questions/batch-delete", 16 * MiB, 8 * MiB},
      {"PUT", "/api/banks/reorder", 16 * MiB, 8 * MiB},
      {"POST", "/api/exam/auto", 16 * MiB, 8 * MiB},
      {"POST", "/api/config/save-txt", 16 * MiB, 8 * MiB},
      {"PUT", "/api/settings", MiB, MiB},
      {"POST", "/api/banks/create", MiB, MiB},
      {"POST", "/api/banks/import", MiB, MiB},
      {"DELETE", "/api/questions/q1", MiB, MiB},
      {"POST", "/api/no/such/route", MiB, MiB},
  };
  for (const auto& c : cases) {
    auto m = resolve_route(c.method, c.target);
    // With no match there is no row to ask, so the smallest size is worked out here.
    const auto limit = [&](std::uint64_t cap) { return m ? route_body_limit(*m->route, cap) : std::min(cap, MiB); };
    EXPECT_EQ(limit(256 * MiB), c.at_256) << c.method << " " << c.target;
    EXPECT_EQ(limit(8 * MiB), c.at_8) << c.method << " " << c.target;
  }
}
TEST(RouteArgs, ValuesAreReadByNameAndPathValuesChecked) {
  // Building the arguments does not throw even though db_path holds a control character; the check
  // happens when the value is read.
  const RouteArgs args(RouteValues{{"id", "q\x01"}, {"db_path", "/tmp/a\x01.lqbx"}, {"page", "2"}});
  // A stored value beats the default passed in; the default is used only when the name is absent,
  // as for page_size.
  EXPECT_EQ(args.text("page", "1"), "2");
  EXPECT_EQ(args.text("page_size", "20"), "20");
  EXPECT_FALSE(args.find("keyword"));
  EXPECT_EQ(args.text("id"), "q\x01");  // not a path: taken as given
  try {
    args.text("db_path");
    FAIL() << "a path with a control character was read";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "db_path 包含无效的控制字符");
  }
}

TEST(Settings, StoredTextOfValues) {
  // Booleans are stored as 1 and 0, and a float keeps its decimal point, so 3 and 3.0 give
  // different text. An array has no stored form and is refused.
  EXPECT_EQ(routes::setting_text(Json(true)), "1");
  EXPECT_EQ(routes::setting_text(Json(false)), "0");
  EXPECT_EQ(routes::setting_text(Json(3)), "3");
  EXPECT_EQ(routes::setting_text(Json(2.5)), "2.5");
  EXPECT_EQ(routes::setting_text(Json(3.0)), "3.0");
  EXPECT_EQ(routes::setting_text(Json(1e20)), "1.0e+20");
  EXPECT_EQ(routes::setting_text(Json(nullptr)), "None");
  EXPECT_EQ(routes::setting_text(Json("t")), "t");
  EXPECT_THROW(routes::setting_text(Json::array()), ValueError);
}

TEST(Settings, AgeOfIsoTimes) {
  auto age = routes::seconds_since_iso("2000-01-01T00:00:00.000000+00:00");
  ASSERT_TRUE(age);
  // Years of 365 days leave out the leap days, so this lower bound is 819,936,000 seconds,
  // slightly under 26 calendar years.
  EXPECT_GT(*age, 26.0 * 365 * 86400);
  auto a1 = routes::seconds_since_iso("2000-01-01T01:00:00+01:00");
  auto a2 = routes::seconds_since_iso("2000-01-01T00:00:00");
  ASSERT_TRUE(a1 && a2);
  // 01:00 at +01:00 is midnight UTC, and a time without an offset is read as UTC, so the ages
  // agree. The one-second tolerance covers the clock moving between the two calls.
  EXPECT_NEAR(*a1, *a2, 1.0);
  EXPECT_FALSE(routes::seconds_since_iso(""));
  EXPECT_FALSE(routes::seconds_since_iso("yesterday"));
}

TEST(Update, VersionsCompareAsNumbers) {
  // As text "0.5.9" would sort after "0.5.13"; as numbers 9 is less than 13. Anything other than
  // three plain numbers compares as 0, so "v0.6.0" or "0.6" never counts as newer. Spaces around
  // the numbers are ignored.
  const std::vector<std::tuple<std::string, std::string, int>> cases = {
      {"0.5.14", "0.5.13", 1}, {"0.5.13", "0.5.13", 0}, {"0.5.9", "0.5.13", -1},
      {"0.10.0", "0.9.0", 1},  {"0.6", "0.5.13", 0},    {"0.6.0-beta", "0.5.13", 0},
      {"v0.6.0", "0.5.13", 0}, {"0.6.0.1", "0.6.0", 0}, {" 1 . 2 . 3 ", "1.2.2", 1},
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(routes::detail::compare_versions(a, b), want) << a << " vs " << b;
}

TEST(Update, ChangelogLinesAndAllowedAddresses) {
  EXPECT_EQ(routes::changelog_lines("- Fixed A\n\n  - Added B  "), (std::vector<std::string>{"Fixed A", "Added B"}));
  // Lines are split at \n alone and the carriage return is not trimmed, so it stays in the entry.
  EXPECT_EQ(routes::changelog_lines("- a\r\n- b\r\n"), (std::vector<std::string>{"a\r", "b\r"}));
  // A blank line is dropped, but a line of dashes stays as an empty entry once its dashes are
  // stripped.
  EXPECT_EQ(routes::changelog_lines("---"), (std::vector<std::string>{""}));
  // Plain http is accepted only for the loopback host. In the last address the part before "@" is
  // user information and the real host follows it, so comparing just the start of the address
  // would wrongly accept it.
  const std::vector<std::pair<std::string, bool>> urls = {
      {"https://updates.example.org/updates/latest.json", true}, {"http://127.0.0.1:8080/latest.json", true},
      {"http://localhost:1/x", true}, {"http://example.org/latest.json", false}, {"", false},
      {"ftp://127.0.0.1/x", false},   {"file:///etc/passwd", false}, {"http://127.0.0.1@evil.com/x", false},
  };
  for (const auto& [u, ok] : urls) EXPECT_EQ(routes::update_url_allowed(u), ok) << u;
}

}  // namespace
}  // namespace larkspan::server
