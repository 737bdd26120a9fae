// The update check against a loopback server: the answers a release server
// can give, the reading of the document, the version rule, and the
// background check's callbacks and once-a-day rule.
#include "larkspan/backend/update_checker.h"

#include <gtest/gtest.h>

#include <future>

#include "larkspan/common/errors.h"
#include "support/log_capture.h"
#include "support/tiny_http_server.h"

namespace larkspan::backend {
namespace {

using namespace std::chrono_literals;

// A raw string, so \n in the changelog stays a JSON escape and the document remains valid JSON. %V
// marks where each test puts its version.
const std::string kDoc =
    R"({"version": "%V", "release_date": "2026-12-01", "download_url": "https://example.org/x.exe",)"
    R"( "changelog": "- 修复问题\n\n-- 新增功能 --"})";

// Works on a copy, so kDoc keeps its placeholder for the next call. The 2 is the length of "%V";
// without that marker, find() gives npos and replace() throws.
std::string doc_with_version(const std::string& v) {
  std::string d = kDoc;
  d.replace(d.find("%V"), 2, v);
  return d;
}

struct Answer {
  int status = 200;
  std::string body;
  // Slept through in the handler before the reply is built, which makes a slow server out of an
  // ordinary answer.
  std::chrono::milliseconds delay{0};
};

// The handler captures this and reads answer, so answer is declared before http: members are built
// in declaration order and destroyed in reverse, and the server is gone before the data it serves.
// The captured pointer also ties the object to its place in memory.
struct ReleaseServer {
  Answer answer;
  test::TinyHttpServer http{[this](const test::RecordedRequest&) {
    std::this_thread::sleep_for(answer.delay);
    test::CannedResponse r;
    r.status = answer.status;
    // A meaningless reason phrase: the expected error texts, such as "HTTP Error 404", carry the
    // code alone.
    r.reason = "X";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = answer.body;
    return r;
  }};
  explicit ReleaseServer(Answer a) : answer(std::move(a)) {}
  // Plain http passes here because the host is loopback; AddressRules shows the same scheme
  // refused for another host.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(http.port()) + "/updates/latest.json"; }
};

TEST(UpdateCheck, AnswersOfTheReleaseServer) {
  struct Case {
    std::string name;
    Answer answer;
    std::optional<std::string> newer;  // the version check_sync returns
    std::string log;                   // a line the check logs
  };
  // All rows are judged against the running version 0.5.13. "0.5.13-hotfix" counts as 0.5.13 and
  // is not newer, while "0.6.0-beta.2" counts as 0.6.0 and is reported with its suffix intact.
  // "v0.9.0" cannot be read as numbers and so is never offered. An extra key is ignored, but a
  // missing required one rejects the document.
  const std::vector<Case> cases = {
      {"newer", {200, doc_with_version("0.5.14")}, "0.5.14", ""},
      {"newer two parts", {200, doc_with_version("0.6")}, "0.6", ""},
      {"same", {200, doc_with_version("0.5.13")}, std::nullopt, ""},
      {"older", {200, doc_with_version("0.4.99")}, std::nullopt, ""},
      {"suffix of the same release", {200, doc_with_version("0.5.13-hotfix")}, std::nullopt, ""},
      {"suffix of a newer release", {200, doc_with_version("0.6.0-beta.2")}, "0.6.0-beta.2", ""},
      {"letter first", {200, doc_with_version("v0.9.0")}, std::nullopt, ""},
      {"204", {204, ""}, std::nullopt, "WARNING 更新检查 HTTP 204"},
      {"404", {404, "nope"}, std::nullopt, "DEBUG 更新检查失败: HTTP Error 404"},
      {"500", {500, "oops"}, std::nullopt, "DEBUG 更新检查失败: HTTP Error 500"},
      {"malformed JSON", {200, "{\"version\": "}, std::nullopt, "DEBUG 更新检查失败: JSONDecodeError"},
      {"byte-order mark", {200, "\xEF\xBB\xBF" + doc_with_version("0.9.0")}, std::nullopt, "JSONDecodeError"},
      {"not an object", {200, "[1, 2]"}, std::nullopt, "更新检查失败: document is not a JSON object"},
      {"missing changelog",
       {200, R"({"version": "0.9.0", "release_date": "d", "download_url": "u"})"},
       std::nullopt,
       "missing key 'changelog'"},
      {"extra key",
       {200, R"({"version": "0.9.0", "release_date": "d", "download_url": "u", "changelog": "", "channel": "beta"})"},
       "0.9.0",
       ""},
      {"slow answer", {200, doc_with_version("0.9.0"), 3000ms}, std::nullopt, "更新检查失败: TimeoutError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each row, so the request count below starts at zero.
    ReleaseServer srv(c.answer);
    test::LogCapture cap;
    // The limit of 1.0 has to stay below the 3000 ms delay of the "slow answer" row, or that row
    // would receive its document and report 0.9.0.
    UpdateChecker checker("0.5.13", srv.url(), 1.0);
    auto got = checker.check_sync();
    // ASSERT rather than EXPECT, because *c.newer is read below and must hold a value whenever got
    // does.
    ASSERT_EQ(got.has_value(), c.newer.has_value());
    if (got) {
      EXPECT_EQ(got->version, *c.newer);
    }
    // An empty log text means the row makes no claim about logging, not that nothing is logged.
    if (!c.log.empty()) {
      EXPECT_TRUE(cap.contains(c.log)) << ::testing::PrintToString(cap.lines());
    }
    auto reqs = srv.http.requests();
    // Exactly one request, even after an error or a timeout: a failed check is not retried. The
    // ASSERT also guards reqs[0].
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_TRUE(reqs[0].has_header("accept: application/json"));
    EXPECT_TRUE(reqs[0].has_header("user-agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64)"));
  }
}

TEST(UpdateCheck, RecordHoldsTheDocument) {
  ReleaseServer srv({200, R"({"version": "1.0.0", "release_date": "2027-01-02", "download_url": "https://d/x",)"
                          R"( "changelog": "- 修复问题\n\n-- 新增功能 --\n---", "min_required_version": null,)"
                          R"( "file_size": 1234, "file_md5": "abc"})"});
  UpdateChecker checker("0.5.13", srv.url());
  auto info = checker.check_sync();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->release_date, "2027-01-02");
  EXPECT_EQ(info->download_url, "https://d/x");
  // An explicit null reads the same as an absent key.
  EXPECT_FALSE(info->min_required_version.has_value());
  EXPECT_EQ(info->file_size, 1234);
  EXPECT_EQ(info->file_md5, "abc");
  // Dashes and blanks are trimmed from both ends of a line. The blank line between the entries is
  // dropped, yet "---", which is empty only after trimming, stays as an empty entry.
  EXPECT_EQ(info->changelog_lines(), (std::vector<std::string>{"修复问题", "新增功能", ""}));

  // Only the required keys, with the version as a number: 2 becomes the text "2", and the optional
  // fields stay unset.
  auto only_required = UpdateInfo::from_json(Json::parse(R"({"version": 2, "release_date": "", "download_url": "",
                                                              "changelog": ""})"));
  EXPECT_EQ(only_required.version, "2");
  EXPECT_FALSE(only_required.file_size || only_required.file_md5 || only_required.min_required_version);
}

TEST(UpdateCheck, AddressRules) {
  // No address: no request, no update information.
  test::LogCapture cap;
  UpdateChecker none("0.5.13", "");
  EXPECT_FALSE(none.check_sync().has_value());
  // A promise accepts one value, so a second on_error call would throw from set_value.
  std::promise<std::string> err;
  none.on_error = [&](const std::string& e) { err.set_value(e); };
  // Forced, since an automatic check keeps its failures to itself and err would never be set.
  none.check(true);
  none.join();
  EXPECT_EQ(err.get_future().get(), "未配置更新地址");

  // Plain http to another host is refused before any request.
  UpdateChecker plain("0.5.13", "http://updates.example.org/updates/latest.json");
  EXPECT_FALSE(plain.check_sync().has_value());
  EXPECT_TRUE(cap.contains("更新地址必须使用 https"));
}

TEST(UpdateCheck, BackgroundCheckCallbacksAndDailyRule) {
  struct Case {
    std::string name;
    Answer answer;
    // An automatic check speaks up only for a newer version; a forced one also reports "nothing
    // newer" and errors.
    bool force;
    std::string result;  // "newer:<v>", "none", "error:<text>" or "" for no callback
  };
  // The malformed row is valid JSON that lacks required keys. The callback gets a general text for
  // it, whereas check_sync logs the missing key by name.
  const std::vector<Case> cases = {
      {"newer, automatic", {200, doc_with_version("0.5.14")}, false, "newer:0.5.14"},
      {"same, automatic", {200, doc_with_version("0.5.13")}, false, ""},
      {"same, forced", {200, doc_with_version("0.5.13")}, true, "none"},
      {"204, forced", {204, ""}, true, "error:服务器返回 204"},
      {"204, automatic", {204, ""}, false, ""},
      {"malformed, forced", {200, R"({"version": "1.0"})"}, true, "error:版本信息格式错误"},
      {"500, forced", {500, ""}, true, "error:HTTP Error 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseServer srv(c.answer);
    UpdateChecker checker("0.5.13", srv.url(), 2.0);
    std::mutex mu;
    // A list rather than a single value, so that a callback fired twice, or both callbacks fired,
    // fails the comparison.
    std::vector<std::string> got;
    checker.on_result = [&](const std::optional<UpdateInfo>& info) {
      std::lock_guard lk(mu);
      got.push_back(info ? "newer:" + info->version : "none");
    };
    checker.on_error = [&](const std::string& e) {
      std::lock_guard lk(mu);
      got.push_back("error:" + e);
    };
    checker.check(c.force);
    // join() must come before got is read without the lock. It also ends the check while mu and
    // got still exist: they are declared after checker and so are destroyed before it.
    checker.join();
    EXPECT_EQ(got, c.result.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.result});
  }
}

TEST(UpdateCheck, AutomaticChecksRunOnceADayFailedOnesIncluded) {
  ReleaseServer srv({500, ""});
  test::LogCapture cap;
  UpdateChecker checker("0.5.13", srv.url(), 2.0);
  checker.check();
  checker.join();
  checker.check();  // skipped: the failed check counts
  checker.join();
  // Still one request: the second check() stopped at the interval and never reached the server.
  EXPECT_EQ(srv.http.requests().size(), 1u);
  EXPECT_TRUE(cap.contains("DEBUG 距上次检查仅 0s，跳过（间隔=86400s）"));
  checker.check(true);  // forced: runs whatever the interval
  checker.join();
  EXPECT_EQ(srv.http.requests().size(), 2u);
  // A manual check is not held back either.
  EXPECT_FALSE(checker.check_sync().has_value());
  // The count goes from 2 to 3, so check_sync() sent its own request within the same day.
  EXPECT_EQ(srv.http.requests().size(), 3u);
}

TEST(UpdateCheck, VersionRule) {
  struct Case {
    std::string a, b;
    int expected;
  };
  // Up to three leading numbers are compared as numbers, so 0.10.0 is above 0.9.0, and missing
  // parts count as zero: "1" is 1.0.0. A suffix after a dash or a fourth part is ignored. When a
  // side cannot be read, as with "v1.0.0" or "0.6.0rc1", the result is 0, so an unreadable version
  // never counts as newer.
  const std::vector<Case> cases = {
      {"0.5.14", "0.5.13", 1},  {"0.6", "0.5.13", 1},         {"1", "0.99.99", 1},
      {"0.5.13", "0.5.13", 0},  {"0.6.0-beta", "0.6.0", 0},   {"0.4.16.dev1", "0.4.16", 0},
      {" 0.5.13 ", "0.5.12", 1}, {"0.5.12", "0.5.13", -1},    {"v1.0.0", "0.1.0", 0},
      {"0.6.0rc1", "0.1.0", 0}, {"0..1", "0.0.0", 0},         {"0.10.0", "0.9.0", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(detail::compare_versions(c.a, c.b), c.expected);
  }
  EXPECT_EQ(detail::parse_version("0.6.0-beta.2"), (std::array<long long, 3>{0, 6, 0}));
  EXPECT_EQ(detail::parse_version("1"), (std::array<long long, 3>{1, 0, 0}));
  // The parser throws where compare_versions answers 0 for the same text.
  EXPECT_THROW(detail::parse_version("0.6.0rc1"), ValueError);
}

}  // namespace
}  // namespace larkspan::backend
