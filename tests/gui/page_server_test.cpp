// The loopback page server over real sockets, with real front-end folders
// and a real user-configuration database.
#include <gtest/gtest.h>

#include "gui/gui_fixture.h"
#include "larkspan/db/settings.h"
#include "larkspan/gui/codec.h"
#include "larkspan/gui/frontend_store.h"
#include "larkspan/gui/page_server.h"
#include "server/server_harness.h"
#include "support/log_capture.h"

namespace larkspan::gui {
namespace {

namespace fs = std::filesystem;
using test::FrontendDirEnv;
using test::HttpReply;
using test::LogCapture;
using test::TempDir;
using test::write_file;

// Serves a small front-end folder and one plug-in, "tools", from temporary folders and checks what
// a client receives over the socket. PageState holds the built page and the signature that tells
// when it is out of date; PageServer answers requests from that state. Tests therefore create the
// state, start a server on it, then change plug-in settings or files and ask again. Changing a
// setting alters the signature, and the next request rebuilds the page. Some tests call the state
// directly, without a server, to look at signatures and the disk copy.
class PageServerTest : public ::testing::Test {
 protected:
  PageServerTest() : env_(t_.path() / "fe") {
    // The placeholder is replaced along with the slashes before it. With no enabled plug-in the
    // page is just "<html></html>", which keeps the expected bodies short.
    test::write_frontend(t_.path() / "fe", "<html>// __PLUGIN_SCRIPTS__</html>");
    write_file(t_.path() / "fe" / "lib" / "mathjax.js", "window.MathJax = {};");
    write_file(t_.path() / "fe" / "lib" / "output" / "chtml.js", "chtml();");
    write_file(t_.path() / "fe" / "lib" / "output" / "fonts" / "a.woff", "WOFF");
    write_file(t_.path() / "fe" / "lib" / "output" / "fonts" / "b.woff2", "WOFF2");
    // An empty file below output/ is answered with 404 in the route test, as if it were missing.
    write_file(t_.path() / "fe" / "lib" / "output" / "empty.js", "");
    // This file sits one level above the served folder, as a target for paths that try to climb
    // out with "..".
    write_file(t_.path() / "fe" / "lib" / "secret.js", "not below output");
    Json m = {{"name", "tools"}, {"frontend", {{"pages", Json::array({"p"})}}}};
    write_file(plugins() / "tools" / "manifest.json", m.dump());
    write_file(plugins() / "tools" / "frontend" / "tools.js", "tools();");
  }

  fs::path plugins() const { return t_.path() / "plugins"; }
  fs::path data() const { return t_.path() / "root"; }
  fs::path config_db() const { return data() / "data" / "user_config.db"; }
  // Defaults describe a development run. Passing frozen as true turns on the disk copy of the
  // page, and the version is part of that copy's key.
  PageEnvironment environment(bool frozen = false, std::string version = "0.5.13") const {
    return PageEnvironment{data(), PluginSources{{plugins()}, config_db()}, frozen, std::move(version)};
  }
  HttpReply get(const PageServer& s, const std::string& target) const {
    return test::request(s.port(), "GET", target);
  }

  // Declaration order matters: env_ is constructed from t_.path(), so t_ has to come first. It is
  // also destroyed last, after the folder selection has ended.
  TempDir t_;
  FrontendDirEnv env_;
};

TEST_F(PageServerTest, LoadingPageThenThePage) {
  // The state is declared before the server that reads from it, so it outlives the server. The
  // server sees the later build without being restarted.
  PageState state(environment());
  PageServer server(state);
  EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(server.port()) + "/index.html");
  // Before the build: the loading page, no MathJax, no icon; output files already.
  for (const char* target : {"/", "/index.html"}) {
    HttpReply r = get(server, target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, detail::get_loading_html());
  }
  EXPECT_NE(detail::get_loading_html().find("正在加载澜岫题库..."), std::string::npos);
  EXPECT_NE(detail::get_loading_html().find("300"), std::string::npos);
  // The loading page has to stay under one kilobyte.
  EXPECT_LT(detail::get_loading_html().size(), 1024u);
  EXPECT_EQ(get(server, "/mathjax.js").status, 404);
  HttpReply icon = get(server, "/favicon.ico");
  EXPECT_EQ(icon.status, 204);
  EXPECT_EQ(icon.body, "");
  EXPECT_EQ(get(server, "/output/chtml.js").body, "chtml();");
  EXPECT_FALSE(fs::exists(config_db()));  // no build and no signature yet

  LogCapture logs;
  // Called directly on this thread, so the build is over when it returns and ready() can be
  // checked at once.
  state.bg_build_resources();
  ASSERT_TRUE(state.ready());
  // Sizes are logged in whole kilobytes. The page here is 46 bytes and the script 20, so both show
  // as 0.
  EXPECT_TRUE(logs.contains("INFO 后台资源构建完成 (HTML=0KB, MathJax=0KB)"));
  HttpReply page = get(server, "/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>// === Plugin: tools ===\ntools();</html>");
  // The complete list in order, so an extra header or a changed order fails too.
  EXPECT_EQ(page.header_names(), (std::vector<std::string>{"Content-Type", "Content-Length", "X-Frame-Options",
                                                             "Content-Security-Policy"}));
  EXPECT_EQ(page.header("Content-Length"), std::to_string(page.body.size()));
  EXPECT_EQ(get(server, "/").body, page.body);
  EXPECT_TRUE(logs.contains("INFO GUI HTTP: serving index.html (" + std::to_string(page.body.size()) + " bytes)"));

  HttpReply mj = get(server, "/mathjax.js");
  EXPECT_EQ(mj.status, 200);
  EXPECT_EQ(mj.header("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(mj.body, "window.MathJax = {};");
  // The same address answered 204 before the build; now the icon is in memory and comes with its
  // type.
  icon = get(server, "/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.header("Content-Type"), "image/x-icon");
  EXPECT_EQ(icon.body, test::icon_ico());
}

TEST_F(PageServerTest, Routes) {
  PageState state(environment());
  state.bg_build_resources();
  PageServer server(state);
  LogCapture logs;
  // Targets are matched exactly, query included, so "/index.html?v=1" is not the page. Below
  // /output/, "." and doubled slashes are folded away, but any ".." is refused:
  // "/output/fonts/../../secret.js" would otherwise name lib/secret.js, which exists. Files under
  // lib/ or images/ have no address of their own.
  struct Case {
    std::string target;
    int status;
    std::string type;  // for 200
    std::string body;  // for 200
  } cases[] = {
      {"/output/chtml.js", 200, "application/javascript", "chtml();"},
      {"/output/fonts/a.woff", 200, "font/woff", "WOFF"},
      {"/output/fonts/b.woff2", 200, "font/woff2", "WOFF2"},
      {"/output/./fonts//a.woff", 200, "font/woff", "WOFF"},
      {"/output/empty.js", 404, "", ""},
      {"/output/missing.js", 404, "", ""},
      {"/output/../secret.js", 404, "", ""},
      {"/output/fonts/../../secret.js", 404, "", ""},
      {"/output/..", 404, "", ""},
      {"/output/..\\secret.js", 404, "", ""},
      {"/output/c:secret.js", 404, "", ""},
      {"/output/", 404, "", ""},
      {"/output/chtml.js?v=1", 404, "", ""},
      {"/index.html?v=1", 404, "", ""},
      {"/?x", 404, "", ""},
      {"/lib/mathjax.js", 404, "", ""},
      {"/images/app_icon.ico", 404, "", ""},
  };
  for (const auto& c : cases) {
    HttpReply r = get(server, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // Without this header a browser does not let scripts of another origin read the answer.
    EXPECT_FALSE(r.header("Access-Control-Allow-Origin").has_value()) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
  // Unknown page addresses are logged with their query, whereas a miss below /output/ leaves no
  // such warning.
  EXPECT_TRUE(logs.contains("WARNING GUI HTTP: 404 for /index.html?v=1"));
  EXPECT_TRUE(logs.contains("WARNING GUI HTTP: 404 for /?x"));
  EXPECT_FALSE(logs.contains("404 for /output/"));
}

TEST_F(PageServerTest, OnlyGetAndOnlyItsOwnHost) {
  PageState state(environment());
  state.bg_build_resources();
  PageServer server(state);
  const std::string port = std::to_string(server.port());
  // Methods other than GET get 501 even for an address that exists; HEAD is not treated as a GET
  // without a body.
  EXPECT_EQ(test::request(server.port(), "POST", "/index.html", "{}").status, 501);
  EXPECT_EQ(test::request(server.port(), "HEAD", "/index.html").status, 501);
  // The Host value must be a loopback name with this server's own port. Letter case is ignored, so
  // "LocalHost" passes, but a missing port, another port or no Host header at all gives 403.
  struct Case {
    std::string host;  // "-" for no Host header
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200}, {"localhost:" + port, 200}, {"LocalHost:" + port, 200},
      {"evil.example:" + port, 403}, {"127.0.0.1", 403}, {"localhost:1", 403}, {"-", 403},
  };
  for (const auto& c : cases) {
    // The request is written by hand so that the Host header can be wrong or left out. The blank
    // line that ends the headers is added when it is sent.
    std::string req = "GET /index.html HTTP/1.0\r\n";
    if (c.host != "-") req += "Host: " + c.host + "\r\n";
    HttpReply r = test::send_raw(server.port(), req + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.host;
    if (c.status != 200) {
      // A refused answer must not carry the page's content along with its 403.
      EXPECT_EQ(r.body.find("tools();"), std::string::npos) << c.host;
    }
  }
}

// Every answer, error documents included, forbids framing by another site.
TEST_F(PageServerTest, EveryKindOfAnswerByteForByte) {
  const std::string kNoForeignFrames =
      "X-Frame-Options: SAMEORIGIN\r\nContent-Security-Policy: frame-ancestors 'self'\r\n";
  // No build is run in this test, so "/" gives the loading page and the icon gives 204.
  PageState state(environment());
  PageServer server(state);
  const std::string own = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  // Builds the expected error answer from its status line, which appears again as title and
  // heading. The length is computed from the body, and "Connection: close" comes first, a header
  // that the successful answers do not have.
  auto error_doc = [&](const std::string& status) {
    std::string body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + status +
                       "</title></head><body><h1>" + status + "</h1></body></html>\n";
    return "HTTP/1.0 " + status + "\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n" + kNoForeignFrames + "\r\n" + body;
  };
  struct Case {
    std::string request, answer;
  };
  // HTTP/1.1 requests are answered as HTTP/1.0 too. The 204 has neither type nor length. The last
  // request has a header line without a colon and no Host, and is expected to give 400 rather than
  // 403.
  const std::vector<Case> cases = {
      {"GET /output/chtml.js HTTP/1.1\r\n" + own + "\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: application/javascript\r\nContent-Length: 8\r\n" + kNoForeignFrames +
           "\r\nchtml();"},
      {"GET /favicon.ico HTTP/1.0\r\n" + own + "\r\n", "HTTP/1.0 204 No Content\r\n" + kNoForeignFrames + "\r\n"},
      {"GET /nothing HTTP/1.0\r\n" + own + "\r\n", error_doc("404 Not Found")},
      {"GET /index.html HTTP/1.0\r\nHost: evil.example\r\n\r\n", error_doc("403 Forbidden")},
      {"POST /index.html HTTP/1.0\r\n" + own + "Content-Length: 2\r\n\r\n{}", error_doc("501 Not Implemented")},
      {"GET /x HTTP/1.1\r\nBad Header\r\n\r\n", error_doc("400 Bad Request")},
  };
  for (const auto& c : cases) EXPECT_EQ(test::send_raw(server.port(), c.request).raw, c.answer) << c.request;
  std::string loading = detail::get_loading_html();
  EXPECT_EQ(test::send_raw(server.port(), "GET / HTTP/1.0\r\n" + own + "\r\n").raw,
            "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(loading.size()) + "\r\n" + kNoForeignFrames + "\r\n" + loading);
}

TEST_F(PageServerTest, RebuiltWhenThePluginStateChanges) {
  // A second plug-in with an injected setting: the page variable Cfg gets its member tips from the
  // stored setting show_tips.
  Json m = {{"name", "cfg"},
            {"frontend",
             {{"settings", Json::array({"s"})},
              {"config_inject", {{"variable", "Cfg"}, {"keys", {{"tips", "show_tips"}}}}}}}};
  write_file(plugins() / "cfg" / "manifest.json", m.dump());
  write_file(plugins() / "cfg" / "frontend" / "cfg.js", "cfg();");
  PageState state(environment());
  state.bg_build_resources();
  PageServer server(state);
  std::string first = get(server, "/").body;
  EXPECT_NE(first.find("tools();"), std::string::npos);
  // The setting was never stored, so the page gets true, while the signature below shows an empty
  // value for it.
  EXPECT_NE(first.find("window.Cfg.tips = true;"), std::string::npos);
  // The signature is the stored enabled_plugins text, empty here, followed by one
  // "|plgcfg_name_key=value" part for each injected setting.
  EXPECT_EQ(state.page_signature(), "|plgcfg_cfg_show_tips=");

  // With nothing stored both plug-ins were in the page; from here only the named one is.
  db::set_setting("enabled_plugins", R"(["cfg"])", config_db());
  LogCapture logs;
  std::string second = get(server, "/index.html").body;
  EXPECT_EQ(second.find("tools();"), std::string::npos);
  EXPECT_NE(second.find("cfg();"), std::string::npos);
  EXPECT_TRUE(logs.contains(R"(INFO GUI HTML 重建 (enabled_plugins=["cfg"]|plgcfg_cfg_show_tips=, )"));
  EXPECT_EQ(get(server, "/").body, second);
  EXPECT_EQ(logs.count("GUI HTML 重建"), 1u);  // unchanged signature: served from memory

  // A config-injected setting of a disabled plug-in still changes the page key.
  db::set_setting("enabled_plugins", R"(["tools"])", config_db());
  // Both settings change before the next request, so together they cost a single rebuild.
  db::set_plugin_setting("cfg", "show_tips", "false", config_db());
  EXPECT_EQ(state.page_signature(), R"(["tools"]|plgcfg_cfg_show_tips=false)");
  std::string third = get(server, "/").body;
  EXPECT_NE(third.find("tools();"), std::string::npos);
  EXPECT_EQ(third.find("cfg();"), std::string::npos);
  // Same names, other spacing: the stored text differs, so the page is rebuilt.
  db::set_setting("enabled_plugins", R"([ "tools" ])", config_db());
  EXPECT_EQ(get(server, "/").body, third);
  // One rebuild for enabling cfg, one for the two changes made together, and one for the spacing.
  // The repeated request for an unchanged page added none.
  EXPECT_EQ(logs.count("GUI HTML 重建"), 3u);
}

TEST_F(PageServerTest, SignatureCases) {
  // Writes a manifest with the given injected keys. A null name leaves the name out, and the
  // signature then uses the folder's name instead.
  auto with_inject = [&](const std::string& folder, const Json& name, const Json& keys) {
    Json m = {{"frontend", {{"pages", Json::array({"p"})}, {"config_inject", {{"variable", "V"}, {"keys", keys}}}}}};
    if (!name.is_null()) m["name"] = name;
    write_file(plugins() / folder / "manifest.json", m.dump());
  };
  // The value 5 is not a string, so "y" adds nothing to the signature; k1 and k2 both appear, k1
  // with an empty value because nothing is stored for it.
  with_inject("b_plugin", "Bee", {{"x", "k1"}, {"y", 5}, {"z", "k2"}});
  with_inject("A_plugin", nullptr, {{"x", "k"}});
  write_file(plugins() / ".dot" / "manifest.json", R"({"frontend": {"config_inject": {"keys": {"a": "b"}}}})");
  // A manifest that cannot be parsed is passed over, as is the folder whose name starts with a
  // dot. The remaining plug-ins still make up the signature.
  write_file(plugins() / "broken" / "manifest.json", "{not json");
  db::set_plugin_setting("Bee", "k2", "on", config_db());
  PageState state(environment());
  EXPECT_EQ(state.page_signature(), "|plgcfg_A_plugin_k=|plgcfg_Bee_k1=|plgcfg_Bee_k2=on");
  db::set_setting("enabled_plugins", R"(["Bee"])", config_db());
  EXPECT_EQ(state.page_signature(), R"(["Bee"]|plgcfg_A_plugin_k=|plgcfg_Bee_k1=|plgcfg_Bee_k2=on)");

  // A manifest that is not an object, or a database that cannot be opened,
  // abandons the whole signature.
  write_file(plugins() / "c_list" / "manifest.json", "[1, 2]");
  EXPECT_EQ(state.page_signature(), "");
  fs::remove_all(plugins() / "c_list");
  // An ordinary file stands where the data folder should be, so no database can be created below
  // it.
  write_file(t_.path() / "not_a_folder", "x");
  PageState unusable(PageEnvironment{t_.path() / "not_a_folder",
                                     PluginSources{{plugins()}, t_.path() / "not_a_folder" / "data" / "u.db"}, false,
                                     "0.5.13"});
  EXPECT_EQ(unusable.page_signature(), "");
  LogCapture logs;
  unusable.bg_build_resources();
  // Asked twice on purpose: an empty signature is still a signature, so the second call must find
  // the page already built for it.
  EXPECT_EQ(unusable.get_html_bytes(), unusable.get_html_bytes());
  EXPECT_EQ(logs.count("GUI HTML 重建"), 1u);  // built once under the empty signature
}

TEST_F(PageServerTest, FailedBuilds) {
  // The template has no place for app.css, yet invalid UTF-8 in it makes the build fail, as the
  // file is read all the same.
  write_file(t_.path() / "fe" / "app.css", "caf\xE9 & <b>");
  PageState state(environment());
  LogCapture logs;
  state.bg_build_resources();
  // A failed build also counts as ready, so the window shows the failure page instead of staying
  // on the loading page.
  EXPECT_TRUE(state.ready());
  PageServer server(state);
  std::string page = get(server, "/").body;
  EXPECT_EQ(page.rfind("<html><body><h1>澜岫题库</h1><p>前端资源加载失败，请重新安装。</p><pre>", 0), 0u) << page;
  EXPECT_TRUE(logs.contains("ERROR GUI HTML 构建失败: "));
  // The failure page stays until the signature changes, then a good build replaces it.
  write_file(t_.path() / "fe" / "app.css", "ok{}");
  // Repairing the file is not enough, because file contents are not part of the page signature.
  // Only the setting stored next makes the state build again.
  EXPECT_EQ(get(server, "/").body, page);
  db::set_setting("enabled_plugins", "[]", config_db());
  EXPECT_EQ(get(server, "/").body, "<html></html>");
  // A failing rebuild keeps the good page and is tried again on every request.
  write_file(t_.path() / "fe" / "app.css", "caf\xE9");
  // The signature now differs from that of the page in memory and stays so while builds fail. Each
  // of the two requests therefore tries again and logs one failure, which gives the count of
  // before + 2.
  db::set_setting("enabled_plugins", R"(["tools"])", config_db());
  size_t before = logs.count("GUI HTML 构建失败");
  EXPECT_EQ(get(server, "/").body, "<html></html>");
  EXPECT_EQ(get(server, "/").body, "<html></html>");
  EXPECT_EQ(logs.count("GUI HTML 构建失败"), before + 2);
  // Markup characters in the message are escaped for the page: "&" and "<" are replaced, while ">"
  // stays as it is.
  EXPECT_EQ(failure_page("a & <b>"), "<html><body><h1>澜岫题库</h1><p>前端资源加载失败，请重新安装。</p>"
                                     "<pre>a &amp; &lt;b></pre></body></html>");
}

TEST_F(PageServerTest, DiskCopyInInstalledRuns) {
  {
    PageState dev(environment(/*frozen=*/false));
    // Asking for the page builds it on demand, without the background build. In a development run
    // that leaves no file behind.
    dev.get_html_bytes();
    EXPECT_FALSE(fs::exists(data() / "gui_html_cache.dat"));
  }
  std::string built;
  {
    PageState first(environment(true));
    built = first.get_html_bytes();
    ASSERT_TRUE(fs::exists(data() / "gui_html_cache.dat"));
    // The copy can only be loaded with its key, which the state works out from the page signature,
    // the program version and the front-end files.
    EXPECT_EQ(load_disk_html_cache(first.disk_key(first.page_signature()), data()), built);
  }
  // Poison the copy in place (same key): a new process takes the page from it.
  PageState probe(environment(true));
  std::string key = probe.disk_key(probe.page_signature());
  save_disk_html_cache(key, "<html>from disk</html>", data());
  {
    LogCapture logs;
    PageState second(environment(true));
    EXPECT_EQ(second.get_html_bytes(), "<html>from disk</html>");
    // The marked page is 22 bytes long, and the log line shows that it came from disk and was not
    // assembled.
    EXPECT_TRUE(logs.contains("INFO GUI HTML 从磁盘缓存加载 (22 bytes)"));
  }
  // Another program version, or changed front-end files, never take that copy.
  {
    PageState upgraded(environment(true, "0.6.0"));
    EXPECT_EQ(upgraded.get_html_bytes(), built);
  }
  // Put the marked copy back under the old key, so the next block does not depend on what the run
  // above left on disk.
  save_disk_html_cache(key, "<html>from disk</html>", data());
  write_file(t_.path() / "fe" / "index.html", "<html>new template // __PLUGIN_SCRIPTS__</html>");
  {
    PageState changed(environment(true));
    EXPECT_EQ(changed.get_html_bytes(), "<html>new template // === Plugin: tools ===\ntools();</html>");
  }
  // Files of lib/ do not feed the page and do not change its key.
  std::string digest = frontend_digest();
  write_file(t_.path() / "fe" / "lib" / "mathjax.js", "changed");
  EXPECT_EQ(frontend_digest(), digest);
  write_file(t_.path() / "fe" / "images" / "add.svg", "<svg/>");
  EXPECT_NE(frontend_digest(), digest);
}

TEST_F(PageServerTest, EncodedFolderServesDecodedFiles) {
  test::encode_tree(t_.path() / "fe", t_.path() / "gui_frontend");
  // Selects the encoded copy in place of the fixture's plain folder for this test. The expected
  // bodies are the plain ones, so decoding has to happen before an answer is sent.
  FrontendDirEnv env(t_.path() / "gui_frontend");
  PageState state(environment());
  state.bg_build_resources();
  PageServer server(state);
  EXPECT_EQ(get(server, "/").body, "<html>// === Plugin: tools ===\ntools();</html>");
  EXPECT_EQ(get(server, "/mathjax.js").body, "window.MathJax = {};");
  EXPECT_EQ(get(server, "/output/fonts/a.woff").body, "WOFF");
  EXPECT_EQ(get(server, "/favicon.ico").body, test::icon_ico());
}

TEST(OutputPath, NormalisedLexically) {
  // A missing value means the target is refused. "/output/a/./b//c.js" becomes
  // lib/output/a/b/c.js, but ".." is refused even where it would stay inside, as in
  // "/output/a/../b.js". Backslashes, colons and NUL bytes are refused too, as is a target that
  // names nothing below the folder. The NUL case passes its length of 11, since the literal would
  // otherwise end at "/output/a", a different and ordinary name.
  struct Case {
    std::string target;
    std::optional<std::string> want;
  } cases[] = {
      {"/output/chtml.js", "lib/output/chtml.js"},
      {"/output/a/./b//c.js", "lib/output/a/b/c.js"},
      {"/output/a/../b.js", std::nullopt},
      {"/output/%2e%2e/b.js", "lib/output/%2e%2e/b.js"},  // not decoded: a plain (missing) name
      {"/output/a\\b.js", std::nullopt},
      {"/output/C:/b.js", std::nullopt},
      {std::string("/output/a\0b", 11), std::nullopt},
      {"/output/.", std::nullopt},
      {"/outputx/a.js", std::nullopt},
  };
  // Only the text of the target is examined, so no front-end folder is needed and none of these
  // files has to exist.
  for (const auto& c : cases) EXPECT_EQ(output_file_path(c.target), c.want) << c.target;
}

}  // namespace
}  // namespace larkspan::gui
