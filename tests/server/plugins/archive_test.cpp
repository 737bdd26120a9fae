// Installing plug-in archives built at test time into a real plug-in folder:
// each archive of the table is installed as it should be or refused, and the
// folder is otherwise left exactly as it was.
#include <gtest/gtest.h>

#include <map>

#include "larkspan/common/errors.h"
#include "larkspan/server/plugin_archive.h"
#include "server/plugins/zip_builder.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;
using server::ArchiveRefused;

// A plug-in entry module whose register function does nothing. The checks here look only at
// whether the file is present and what bytes it holds.
const char* kCode = "return {register = function(registry) end}";
// The name is pasted into the JSON without escaping. That suits the names used here, even "../x",
// but a quote or backslash in a name would produce a broken manifest.
std::string manifest(const std::string& name) { return R"({"name": ")" + name + R"(", "version": "2.0.0"})"; }

// Every path below `root` with its content ("<dir>" for folders, "-> x" for links).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // A sorted map, so two snapshots compare equal whatever order the file system lists its entries
  // in.
  std::map<std::string, std::string> out;
  // The iterator does not descend into linked folders by default, so a link is recorded as one
  // entry and nothing behind it is read.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).generic_string();
    // The link test has to come first: is_directory() and read_file() follow links, so a link to a
    // folder would otherwise be recorded as "<dir>".
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "<dir>";
    else
      out[rel] = read_file(it->path());
  }
  return out;
}

// Right for ASCII input only, since each byte simply gets a zero byte after it: "{" becomes 7B 00
// behind the mark FF FE.
std::string utf16le_with_bom(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) out += c, out += '\0';
  return out;
}

// One row of the install table. The defaults let a refused row stop after its refusal text, while
// a row that should install must also give the folder and a file to look for in it.
struct Case {
  const char* label;
  std::vector<ZipItem> items;
  std::string refusal;          // text the refusal holds; "" = installs, "!" = fails (not a refusal)
  std::string installed_as = "";  // folder expected afterwards
  std::string expect_file = "";   // a file expected inside it
  // Changes the finished archive bytes, for damage made after the archive is built, such as a
  // false size or a changed stored byte. Null leaves the archive as built.
  void (*patch)(std::string&) = nullptr;
};

// Two plug-ins stand in the folder before each install: "demo" is the target of the reinstall
// rows, and "other" is a neighbour that has to stay unchanged.
class ArchiveInstall : public ::testing::Test {
 protected:
  // Also called by hand for each table row after the folder has been wiped, so it must build the
  // whole starting state by itself and must not rely on an earlier run.
  void SetUp() override {
    // Two levels below the temporary folder, so a file written through an entry such as "../x"
    // would land in "root", still inside the tree that the snapshots cover.
    user = tmp.path() / "root" / "plugins";
    write_file(user / "demo" / "manifest.json", manifest("demo"));
    write_file(user / "demo" / "__init__.lua", kCode);
    write_file(user / "demo" / "old.js", "old");
    write_file(user / "other" / "manifest.json", manifest("other"));
    write_file(user / "other" / "__init__.lua", kCode);
  }
  TempDir tmp{"lp_archive_"};
  fs::path user;
};

TEST_F(ArchiveInstall, EachArchiveIsInstalledOrRefusedWithoutTouchingOtherPlugins) {
  // 4 MiB of zero bytes deflate to a few kilobytes, which puts the archive far above the 100:1
  // ratio while it stays far below the size limit.
  std::string zeros(4 * 1024 * 1024, '\0');
  // In the row for the declared size, the demo manifest is 36 bytes and the patched entry claims
  // 314572800 - 5, so the sum is 314572831. That is 31 bytes past the limit, though the rounded
  // message still reads 300.0 MB. The CP437 name is written as two adjacent literals because
  // "\x01b" would be read as one hex escape. The reinstall rows that fail use "demo", so there is
  // an installed copy that could be lost.
  std::vector<Case> cases = {
      {"top folder equals the name", {{"foo/manifest.json", manifest("foo")}, {"foo/__init__.lua", kCode}},
       "", "foo", "__init__.lua"},
      {"top folder differs from the name",
       {{"foo-1.2/", ""}, {"foo-1.2/manifest.json", manifest("foo")}, {"foo-1.2/lib/x.lua", "x"}},
       "", "foo", "lib/x.lua"},
      {"manifest at the root", {{"manifest.json", manifest("foo")}, {"__init__.lua", kCode}, {"lib/x.lua", "x"}},
       "", "foo", "lib/x.lua"},
      {"UTF-16 manifest", {{"foo/manifest.json", utf16le_with_bom(manifest("foo"))}, {"foo/__init__.lua", kCode}},
       "", "foo", "__init__.lua"},
      {"reinstall replaces the old files", {{"demo/manifest.json", manifest("demo")}, {"demo/new.js", "n"}},
       "", "demo", "new.js"},
      {"manifest two folders down", {{"a/b/manifest.json", manifest("foo")}}, "zip 包中未找到 manifest.json"},
      {"dot-dot entry", {{"foo/manifest.json", manifest("foo")}, {"../x", "x"}}, "不安全的条目名: ../x"},
      {"dot-dot inside", {{"foo/manifest.json", manifest("foo")}, {"foo/../other/x", "x"}}, "不安全的条目名"},
      {"absolute entry", {{"foo/manifest.json", manifest("foo")}, {"/abs", "x"}}, "不安全的条目名: /abs"},
      {"drive entry", {{"foo/manifest.json", manifest("foo")}, {"C:\\x", "x"}}, "不安全的条目名"},
      {"backslash entry", {{"foo/manifest.json", manifest("foo")}, {"foo\\..\\..\\x", "x"}}, "不安全的条目名"},
      {"device name", {{"foo/manifest.json", manifest("foo")}, {"foo/CON", "x"}}, "不安全的条目名: foo/CON"},
      {"device name with suffix", {{"foo/manifest.json", manifest("foo")}, {"foo/nul.txt", "x"}}, "不安全的条目名"},
      {"symbolic link", {{"foo/manifest.json", manifest("foo")}, {"foo/l", "/etc/passwd", false, true}},
       "链接或特殊文件: foo/l"},
      {"names differing in case", {{"foo/manifest.json", manifest("foo")}, {"foo/A.lua", "a"}, {"foo/a.lua", "b"}},
       "仅大小写不同的重复条目"},
      {"extra top-level entry", {{"foo/manifest.json", manifest("foo")}, {"other/evil.lua", "x"}},
       "只能包含一个顶层目录"},
      {"top folder of another plug-in", {{"other/manifest.json", manifest("foo")}, {"other/__init__.lua", kCode}},
       "与已安装的插件同名"},
      {"bad manifest name", {{"foo/manifest.json", manifest("../x")}},
       "manifest.json 校验失败: 目录名 '../x' 不符合 snake_case 规范"},
      {"bad checksum in a reinstall",
       {{"demo/manifest.json", manifest("demo")}, {"demo/data.txt", "PLAIN-STORED-CONTENT-0123456789", true}},
       "zip 条目 demo/data.txt 无法读取", "", "",
       [](std::string& z) { corrupt_stored(z, "PLAIN-STORED-CONTENT-0123456789"); }},
      {"a size that lies in a reinstall",
       {{"demo/manifest.json", manifest("demo")}, {"demo/big.txt", std::string(5000, 'q')}}, "zip 条目 demo/big.txt ",
       "", "", [](std::string& z) { patch_declared_size(z, "demo/big.txt", 10); }},
      {"a size that lies, larger", {{"demo/manifest.json", manifest("demo")}, {"demo/big.txt", "abc", true}},
       "zip 条目 demo/big.txt ", "", "", [](std::string& z) { patch_declared_size(z, "demo/big.txt", 3000); }},
      {"a 300-character file name", {{"foo/manifest.json", manifest("foo")}, {"foo/" + std::string(300, 'n'), "x"}},
       "zip 包含过长的条目名（每段至多 255 字节"},
      {"a line break in a name", {{"foo/manifest.json", manifest("foo")}, {"foo/a\nb.js", "x"}},
       "不安全的条目名: foo/a?b.js"},
      {"a tab in a name", {{"foo/manifest.json", manifest("foo")}, {"foo/a\tb.js", "x"}}, "不安全的条目名: foo/a?b.js"},
      // Without the UTF-8 flag the name is read as CP437, where control bytes
      // are symbols (0x01 a smiling face): refused all the same.
      {"a control byte in a name read as CP437",
       {{"foo/manifest.json", manifest("foo")}, {"foo/a\x01" "b\x81.js", "x", false, false, true}},
       "不安全的条目名: foo/a?b"},
      {"a line break in a name read as CP437",
       {{"foo/manifest.json", manifest("foo")}, {"foo/a\nb\x81.js", "x", false, false, true}},
       "不安全的条目名: foo/a?b"},
      {"declared size past the limit", {{"demo/manifest.json", manifest("demo")}, {"demo/big.txt", "abc"}},
       "zip 包解压后大小 300.0 MB 超过限制（300 MB）", "", "",
       [](std::string& z) { patch_declared_size(z, "demo/big.txt", 314572800u - 5u); }},
      {"compression ratio past the limit", {{"demo/manifest.json", manifest("demo")}, {"demo/zeros", zeros}},
       "疑似 ZIP 炸弹，已拒绝"},
  };
  // The rows share one fixture object, so each starts by deleting everything the previous one left
  // and building the folder again. Without that, a "foo" installed by an earlier row would still
  // be there for the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(tmp.path());
    fs::create_directories(tmp.path());
    SetUp();
    // Taken before the archive is written. The archive is then added to the expected state by
    // hand, which also demands that the installer leaves the uploaded file in place and unchanged.
    auto before = snapshot(tmp.path());
    std::string bytes = make_zip(c.items);
    // Must come before the bytes are written and recorded, so that the file on disk and the
    // expected state both hold the damaged archive.
    if (c.patch) c.patch(bytes);
    fs::path zip = tmp.path() / "in.zip";
    write_file(zip, bytes);
    before["in.zip"] = bytes;
    std::string outcome;
    // The three possible endings become one string with a distinct first word, so a row expecting
    // a refusal cannot pass on some other exception. ArchiveRefused is caught ahead of the general
    // handler to keep the two apart.
    try {
      auto done = server::install_plugin_archive(zip, user);
      outcome = "installed " + done.name;
    } catch (const ArchiveRefused& e) {
      EXPECT_EQ(e.code, "INVALID_FILE");
      outcome = std::string("refused ") + e.what();
    } catch (const std::exception& e) {
      outcome = std::string("failed ") + e.what();
    }
    auto after = snapshot(tmp.path());
    // Holds for installs and refusals alike: no staging path may remain once the call has ended.
    for (const auto& [path, content] : after)
      EXPECT_EQ(path.find(".plugin-staging"), std::string::npos) << path;
    if (c.refusal.empty()) {
      EXPECT_EQ(outcome, "installed " + c.installed_as);
      EXPECT_TRUE(fs::is_regular_file(user / c.installed_as / c.expect_file)) << outcome;
      EXPECT_TRUE(fs::is_regular_file(user / c.installed_as / "manifest.json"));
      // Only the installed folder changed.
      auto strip = [&](std::map<std::string, std::string> m) {
        // No slash at the end, so the entry of the folder itself is dropped along with its
        // content. For a new plug-in that entry exists only in the later snapshot.
        std::string prefix = "root/plugins/" + c.installed_as;
        std::erase_if(m, [&](const auto& kv) { return kv.first.rfind(prefix, 0) == 0; });
        return m;
      };
      EXPECT_EQ(strip(after), strip(before));
      // The comparison above leaves out the demo folder, so this needs its own check: a reinstall
      // replaces the folder and does not merge into it, and old.js has to be gone.
      if (c.installed_as == "demo") {
        EXPECT_FALSE(fs::exists(user / "demo" / "old.js"));
      }
    } else {
      if (c.refusal == "!") {
        EXPECT_EQ(outcome.rfind("failed ", 0), 0u) << outcome;
      } else {
        EXPECT_EQ(outcome.rfind("refused ", 0), 0u) << outcome;
        EXPECT_NE(outcome.find(c.refusal), std::string::npos) << outcome;
      }
      // Compares the whole tree, including the old demo files. A reinstall that fails on a bad
      // checksum or a false size must therefore leave the earlier version complete, old.js
      // included.
      EXPECT_EQ(after, before) << outcome;
    }
  }
}

TEST(ArchiveLimits, SizeAndRatioAcceptTheLimitAndRefuseOnePast) {
  struct Row {
    uint64_t total, file;
    const char* refusal;
  };
  // The first row meets both limits exactly, as 314572800 / 3145728 is 100, and passes. The second
  // doubles the archive size, so the ratio is about 50 and only the total can refuse it. 1001 / 10
  // is 100.1 and is refused although the message shows 100:1, so the comparison may use neither
  // integer division nor the rounded figure. An archive size of 0 has no ratio and is accepted.
  const Row rows[] = {
      {314572800, 3145728, ""},
      {314572801, 3145728 * 2, "zip 包解压后大小 300.0 MB 超过限制（300 MB）"},
      {1000, 10, ""},
      {1004, 10, "zip 包压缩比异常（100:1），疑似 ZIP 炸弹，已拒绝"},
      {1001, 10, "zip 包压缩比异常（100:1）"},
      {5, 0, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.total) + "/" + std::to_string(r.file));
    std::string got;
    try {
      server::check_archive_limits(r.total, r.file);
    } catch (const ArchiveRefused& e) {
      got = e.what();
    }
    if (*r.refusal == '\0') {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_NE(got.find(r.refusal), std::string::npos) << got;
    }
  }
}

TEST(Multipart, FirstNonEmptyFilePartIsTaken) {
  std::string crlf = "\r\n";
  // Builds one part: delimiter line, headers, an empty line, the content and the line break that
  // belongs to the next delimiter. The closing "--XyZ--" is left to each row.
  auto part = [&](const std::string& headers, const std::string& content) {
    return "--XyZ" + crlf + headers + crlf + crlf + content + crlf;
  };
  struct Row {
    const char* label;
    std::string body;
    std::optional<std::string> want;
  };
  // In the first row the content ends in a line break and part() adds another, yet the expected
  // result stops at "zz", so both are trimmed. A part without a filename, or without the empty
  // line after its headers, yields no file at all.
  std::vector<Row> rows = {
      {"one file part", part(R"(Content-Disposition: form-data; name="file"; filename="p.zip")", "PK\x03\x04zz\r\n") +
                            "--XyZ--\r\n", std::string("PK\x03\x04zz")},
      {"field without filename", part(R"(Content-Disposition: form-data; name="file")", "data") + "--XyZ--\r\n",
       std::nullopt},
      {"empty first file, second used",
       part(R"(Content-Disposition: form-data; name="a"; filename="a.zip")", "") +
           part(R"(Content-Disposition: form-data; name="b"; filename="b.zip")", "second") + "--XyZ--",
       std::string("second")},
      {"no header end", "--XyZ\r\nContent-Disposition: filename=x\r\n--XyZ--", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(server::parse_multipart_file(r.body, "XyZ"), r.want);
  }
  // Quotes and surrounding spaces are not part of the boundary, and a header without one gives
  // nullopt, not an empty string.
  EXPECT_EQ(server::multipart_boundary(R"(multipart/form-data; boundary="abc")"), "abc");
  EXPECT_EQ(server::multipart_boundary("multipart/form-data; boundary= abc "), "abc");
  EXPECT_EQ(server::multipart_boundary("multipart/form-data"), std::nullopt);
}

TEST(ManifestText, UnicodeFormsDecodeAndBrokenOnesAreRefused) {
  EXPECT_EQ(server::json_text_as_utf8("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(server::json_text_as_utf8(utf16le_with_bom("{\"a\":1}")), "{\"a\":1}");
  // These literals contain zero bytes, so the length is passed explicitly; otherwise the string
  // would end at the first zero. The bytes 00 7B 00 7D have no mark, and the position of the zeros
  // alone gives the encoding.
  EXPECT_EQ(server::json_text_as_utf8(std::string("\0{\0}", 4)), "{}");          // UTF-16BE, no mark
  EXPECT_EQ(server::json_text_as_utf8(std::string("\xFE\xFF\x4E\x2D", 4)), "中");  // UTF-16BE with mark
  EXPECT_EQ(server::json_text_as_utf8(std::string("{\0\0\0}\0\0\0", 8)), "{}");  // UTF-32LE
  // FF followed by "{" is no byte order mark, and FF cannot occur in UTF-8, so no decoding is left
  // to try.
  EXPECT_THROW(server::json_text_as_utf8("\xFF{}"), ValueError);
  EXPECT_THROW(server::json_text_as_utf8(std::string("\xFF\xFE\x00\xD8", 4)), ValueError);  // lone surrogate
}

}  // namespace
}  // namespace larkspan::test
