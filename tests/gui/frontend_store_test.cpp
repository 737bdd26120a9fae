// The front-end file store over real folders: which folder is used, encoded
// and plain reads, data URIs, the icon cache and the page's disk copy.
#include <gtest/gtest.h>

#include "gui/gui_fixture.h"
#include "larkspan/common/crypto.h"
#include "larkspan/common/errors.h"
#include "larkspan/gui/codec.h"
#include "larkspan/gui/frontend_store.h"
#include "support/log_capture.h"

namespace larkspan::gui {
namespace {

namespace fs = std::filesystem;
using test::FrontendDirEnv;
using test::LogCapture;
using test::TempDir;
using test::read_file;
using test::write_file;

// The first rule that applies wins: a non-empty environment value, then a gui_frontend folder
// beside the executable if it exists, then the dev folder if it exists. When none applies the
// answer is still the path beside the executable, here without/gui_frontend, although nothing is
// there.
TEST(FrontendDir, RulesInOrder) {
  TempDir t;
  fs::path exe_with = t.path() / "with" / "larkspan-gui";
  fs::path exe_without = t.path() / "without" / "larkspan-gui";
  fs::create_directories(t.path() / "with" / "gui_frontend");
  fs::create_directories(t.path() / "without");
  fs::path dev = t.path() / "dev" / "frontend";
  fs::create_directories(dev);
  struct Case {
    std::optional<std::string> env;
    fs::path exe;
    std::optional<fs::path> dev;
    fs::path want;
  } cases[] = {
      {(t.path() / "nowhere").string(), exe_with, dev, t.path() / "nowhere"},  // no existence check
      {std::string(), exe_with, dev, t.path() / "with" / "gui_frontend"},     // empty variable: ignored
      {std::nullopt, exe_with, dev, t.path() / "with" / "gui_frontend"},
      {std::nullopt, exe_without, dev, dev},
      {std::nullopt, exe_without, t.path() / "dev" / "missing", t.path() / "without" / "gui_frontend"},
      {std::nullopt, exe_without, std::nullopt, t.path() / "without" / "gui_frontend"},
  };
  for (const auto& c : cases) {
    FrontendDirInputs in{c.env, c.exe, c.dev};
    EXPECT_EQ(resolve_frontend_dir(in), c.want);
  }
  // Only the last path component decides, compared with case, and a trailing slash does not hide
  // it. In /gui_frontend/plain the name belongs to a parent, so it does not count.
  EXPECT_TRUE(is_encoded_folder("/a/gui_frontend"));
  EXPECT_TRUE(is_encoded_folder("/a/gui_frontend/"));
  EXPECT_FALSE(is_encoded_folder("/a/Gui_Frontend"));
  EXPECT_FALSE(is_encoded_folder("/gui_frontend/plain"));
}

TEST(FrontendStore, EncodedOnlyInAFolderNamedGuiFrontend) {
  TempDir t;
  const std::string text = "\xEF\xBB\xBF// 题库 script\r\n";
  fs::path enc = t.path() / "gui_frontend";
  fs::path plain = t.path() / "frontend";
  write_file(enc / "js/api.js", encrypt_data(text));
  // The length 3 is needed because the data starts with a zero byte; built from the bare literal,
  // the string would end there and be empty.
  write_file(enc / "images/a.ico", encrypt_data(std::string("\0\1\2", 3)));
  write_file(plain / "js/api.js", text);
  write_file(plain / "images/a.ico", std::string("\0\1\2", 3));
  for (const fs::path& dir : {enc, plain}) {
    FrontendDirEnv env(dir);
    EXPECT_EQ(get_frontend_dir(), dir);
    EXPECT_EQ(read_frontend_file("js/api.js"), text);  // byte order mark kept
    EXPECT_EQ(read_frontend_file_bytes("images/a.ico"), std::string("\0\1\2", 3));
    EXPECT_EQ(binary_to_data_uri("images/a.ico"), "data:image/x-icon;base64,AAEC");
  }
  // The encoded copy read as plain text is its Base64, not the script.
  FrontendDirEnv env(t.path() / "gui_frontend" / ".." / "gui_frontend_copy");
  // The bytes stay encoded, but the new folder is not named gui_frontend, so the read hands them
  // back undecoded. The variable could be set before this copy because its path is taken without
  // an existence check.
  fs::copy(enc, t.path() / "gui_frontend_copy", fs::copy_options::recursive);
  EXPECT_EQ(read_frontend_file("js/api.js"), encrypt_data(text));
}

// None of the four readers throws for an absent file, even when the whole folder is absent: they
// give an empty string, and the reason shows only in the log.
TEST(FrontendStore, MissingFilesAreEmptyWithAWarning) {
  TempDir t;
  LogCapture logs;
  FrontendDirEnv env(t.path() / "does-not-exist");
  EXPECT_EQ(read_frontend_file("index.html"), "");
  EXPECT_EQ(read_frontend_file_bytes("images/app_icon.ico"), "");
  EXPECT_EQ(svg_to_data_uri("images/add.svg"), "");
  EXPECT_EQ(binary_to_data_uri("images/app_icon.ico"), "");
  EXPECT_TRUE(logs.contains("WARNING 前端文件不存在: " + (t.path() / "does-not-exist" / "index.html").string()));
  // A missing SVG is reported twice: with its full path and with its relative one.
  EXPECT_TRUE(logs.contains("前端文件不存在: " + (t.path() / "does-not-exist" / "images/add.svg").string()));
  EXPECT_TRUE(logs.contains("WARNING SVG 文件为空或不存在: images/add.svg"));
  EXPECT_TRUE(logs.contains("WARNING 二进制文件不存在: "));
}

TEST(FrontendStore, DecodingFailures) {
  TempDir t;
  fs::path enc = t.path() / "gui_frontend";
  // Seven Base64 characters are one whole group of four and three over, so decoding fails at the
  // incomplete group. The text read turns this into a logged empty string, while the byte read
  // lets ValueError out.
  write_file(enc / "cut.js", encrypt_data("console.log(1);").substr(0, 7));
  // This one decodes as Base64 and fails a step later: E9 opens a three-byte UTF-8 sequence and no
  // byte follows it.
  write_file(enc / "latin1.js", encrypt_data("caf\xE9"));
  write_file(enc / "empty.svg", "");
  write_file(enc / "wrapped.js", "\n" + encrypt_data("ok();") + "\r\n");
  FrontendDirEnv env(enc);
  LogCapture logs;
  EXPECT_EQ(read_frontend_file("cut.js"), "");
  EXPECT_TRUE(logs.contains("ERROR 解密失败 cut.js: "));
  EXPECT_THROW(read_frontend_file_bytes("cut.js"), ValueError);
  EXPECT_EQ(read_frontend_file("latin1.js"), "");
  EXPECT_TRUE(logs.contains("ERROR 解密后 UTF-8 解码失败 latin1.js: "));
  EXPECT_EQ(read_frontend_file("wrapped.js"), "ok();");
  EXPECT_EQ(svg_to_data_uri("empty.svg"), "");
  EXPECT_TRUE(logs.contains("WARNING SVG 文件为空或不存在: empty.svg"));
  EXPECT_EQ(binary_to_data_uri("cut.js", "text/javascript"), "");
  EXPECT_TRUE(logs.contains("ERROR 读取二进制文件失败 cut.js: "));
}

// In a plain folder invalid UTF-8 in a script throws ValueError, where the encoded folder gave a
// logged empty string, so callers have to expect both. The SVG helper catches the error itself.
TEST(FrontendStore, PlainFailuresReachTheCaller) {
  TempDir t;
  write_file(t.path() / "bad.js", "caf\xE9");
  write_file(t.path() / "bad.svg", "<svg>\xFF</svg>");
  write_file(t.path() / "empty.ico", "");
  FrontendDirEnv env(t.path());
  LogCapture logs;
  EXPECT_THROW(read_frontend_file("bad.js"), ValueError);
  EXPECT_EQ(svg_to_data_uri("bad.svg"), "");
  EXPECT_TRUE(logs.contains("ERROR 读取 SVG 文件失败 bad.svg: "));
  // An empty file that exists gives a URI with no payload, unlike the empty string for a missing
  // one. An empty SVG, in contrast, is treated as missing.
  EXPECT_EQ(binary_to_data_uri("empty.ico"), "data:image/x-icon;base64,");
}

TEST(FrontendStore, SvgDataUri) {
  TempDir t;
  write_file(t.path() / "images/add.svg", "<svg>加</svg>");
  FrontendDirEnv env(t.path());
  EXPECT_EQ(svg_to_data_uri("images/add.svg"), "data:image/svg+xml;base64," + base64_encode("<svg>加</svg>"));
}

TEST(FrontendStore, IconCache) {
  TempDir t;
  struct Case {
    std::string file_text;  // written plain; "-" for no file
    Json want;
    std::string log;
  } cases[] = {
      {"-", Json::object(), "DEBUG 图标缓存文件不存在，将回退到运行时转换"},
      {"{}", Json::object(), "DEBUG 从缓存加载了 0 个图标 data URI"},
      {R"({"add.svg": "data:x", "app_icon.ico": "data:y"})", Json{{"add.svg", "data:x"}, {"app_icon.ico", "data:y"}},
       "DEBUG 从缓存加载了 2 个图标 data URI"},
      {"{not json", Json::object(), "WARNING 读取图标缓存失败: "},
  };
  for (const auto& c : cases) {
    for (const char* folder : {"plain", "gui_frontend"}) {
      fs::path dir = t.path() / folder;
      // Each case starts from an empty folder, so a cache file left by another case cannot answer
      // for one that expects none.
      fs::remove_all(dir);
      fs::create_directories(dir);
      if (c.file_text != "-")
        write_file(dir / "icons_cache.json",
                   std::string(folder) == "plain" ? c.file_text : encrypt_data(c.file_text));
      FrontendDirEnv env(dir);
      LogCapture logs;
      EXPECT_EQ(read_icon_cache(), c.want) << folder << " " << c.file_text;
      EXPECT_TRUE(logs.contains(c.log)) << folder << " " << c.file_text;
    }
  }
}

TEST(DiskCopy, SaveThenLoadAndMismatches) {
  TempDir t;
  fs::path data = t.path() / "new" / "root";  // does not exist yet
  const std::string page = "<html>题库 page</html>";
  {
    LogCapture logs;
    save_disk_html_cache("sig|A", page, data);
    fs::path file = data / "gui_html_cache.dat";
    EXPECT_TRUE(logs.contains("DEBUG HTML 磁盘缓存已写入(加密): " + file.string() + " (" +
                              std::to_string(fs::file_size(file)) + " bytes)"));
    // The layout is the key, one zero byte, then the encoded page. Base64 text holds no zero byte,
    // so the separator stays unambiguous as long as the key has none.
    EXPECT_EQ(read_file(file), "sig|A" + std::string(1, '\0') + encrypt_data(page));
  }
  EXPECT_EQ(load_disk_html_cache("sig|A", data), page);
  LogCapture logs;
  EXPECT_EQ(load_disk_html_cache("SIG|A", data), std::nullopt);
  EXPECT_TRUE(logs.contains("DEBUG 磁盘 HTML 缓存 sig 不匹配，重新构建"));
  // Nothing but the copy itself is left in the folder (written through a
  // temporary file that is renamed).
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(data)) n += e.path().filename() == "gui_html_cache.dat" ? 0 : 1;
  EXPECT_EQ(n, 0u);
}

TEST(DiskCopy, DamagedFiles) {
  TempDir t;
  fs::path file = t.path() / "gui_html_cache.dat";
  // The first six bytes, <html>, encode to exactly eight characters. A cut at 8 therefore leaves
  // valid Base64 and loads as a shortened page, while a cut at 9 leaves one stray character that
  // cannot be decoded.
  std::string body = encrypt_data("<html>0123456789</html>");
  struct Case {
    std::string content;
    std::string key;
    std::optional<std::string> want;
    std::string log;  // empty: no log line at all
  } cases[] = {
      {"no zero byte at all", "", std::nullopt, ""},
      {std::string(1, '\0') + body, "", "<html>0123456789</html>", ""},  // empty key
      {"k" + std::string(1, '\0') + body.substr(0, 8), "k", "<html>", ""},  // cut at a group: decodes
      {"k" + std::string(1, '\0') + body.substr(0, 9), "k", std::nullopt, "DEBUG 读取磁盘 HTML 缓存失败: "},
      {"k\xFF" + std::string(1, '\0') + body, "k\xEF\xBF\xBD", "<html>0123456789</html>", ""},
  };
  for (const auto& c : cases) {
    write_file(file, c.content);
    LogCapture logs;
    // A stored key byte FF matches the wanted EF BF BD because invalid UTF-8 becomes the
    // replacement character before the comparison. A file without a zero byte is a miss even when
    // the wanted key is empty.
    EXPECT_EQ(load_disk_html_cache(c.key, t.path()), c.want) << c.content;
    if (c.log.empty())
      EXPECT_TRUE(logs.lines().empty()) << c.content;
    else
      EXPECT_TRUE(logs.contains(c.log)) << c.content;
  }
  fs::remove(file);
  EXPECT_EQ(load_disk_html_cache("", t.path()), std::nullopt);
}

TEST(DiskCopy, SaveFailureIsAWarningOnly) {
  TempDir t;
  write_file(t.path() / "file", "x");
  LogCapture logs;
  // The parent is a regular file, so creating the folder fails for root too, which a permission
  // change would not ensure.
  EXPECT_NO_THROW(save_disk_html_cache("k", "page", t.path() / "file" / "below"));
  EXPECT_TRUE(logs.contains("WARNING 写入磁盘 HTML 缓存失败: "));
}

}  // namespace
}  // namespace larkspan::gui
