// The pack program run as a real child process: its encoded output read back
// through the store, and its plain output beside the assembled page.
#include <gtest/gtest.h>

#include "gui/gui_fixture.h"
#include "larkspan/common/crypto.h"
#include "larkspan/gui/frontend_pack.h"
#include "larkspan/gui/frontend_store.h"
#include "larkspan/platform/process.h"

namespace larkspan::gui {
namespace {

namespace fs = std::filesystem;
using test::FrontendDirEnv;
using test::TempDir;
using test::read_file;
using test::write_file;

// Runs the pack program as a child process against small source trees in temporary folders, then
// inspects what it left on disk. run_pack starts the program and returns its exit status and
// captured output; fake_mathjax and mathjax_args supply the formula library and the options that
// point to it. Encoded output is read back through the store by pointing FrontendDirEnv at the
// output folder, so the reading functions depend on which such object is alive. Plain output is
// compared as ordinary files, and refused calls must leave no output folder behind.
platform::ProcessOutput run_pack(const std::vector<std::string>& args) {
  platform::ProcessOptions o;
  o.argv = {(fs::path(LARKSPAN_BIN_DIR) / "larkspan-pack-frontend").string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // communicate yields nothing when the child has not finished within 120 seconds. That becomes an
  // exception, so a hang is not mistaken for an exit status.
  auto out = platform::Process::spawn(o)->communicate(120.0);
  if (!out) throw std::runtime_error("pack program did not finish");
  return *out;
}

// A stand-in for the two npm package folders, with their real file layout.
void fake_mathjax(const fs::path& root) {
  write_file(root / "mathjax" / "mml-chtml.js", "/* mml-chtml */");
  write_file(root / "mathjax" / "tex-chtml.js", "/* not shipped */");
  write_file(root / "mathjax" / "LICENSE", "Apache");
  write_file(root / "mathjax" / "output" / "chtml.js", "/* chtml */");
  write_file(root / "mathjax" / "output" / "svg.js", "/* svg */");
  write_file(root / "font" / "chtml.js", "/* font */");
  // The length is given because the literal holds a NUL: built from the pointer alone, the string
  // would stop after the four letters and lose its last two bytes.
  write_file(root / "font" / "chtml" / "woff2" / "mjx-ncm-n.woff2", std::string("wOF2\0\1", 6));
  write_file(root / "font" / "chtml" / "dynamic" / "arrows.js", "/* arrows */");
  write_file(root / "font" / "svg.js", "/* not shipped */");
}

std::vector<std::string> mathjax_args(const fs::path& root) {
  return {"--mathjax", (root / "mathjax").string(), "--mathjax-font", (root / "font").string()};
}

TEST(PackProgram, EncodedOutputReadsBackByteForByte) {
  TempDir t;
  fs::path src = t.path() / "frontend";
  test::write_frontend(src);
  // Five bytes that text handling would damage: a NUL, a byte that is never valid in UTF-8, a
  // control byte and a CR LF pair. They must come back unchanged.
  write_file(src / "pages" / "deep" / "binary.bin", std::string("\0\xff\x10\r\n", 5));
  write_file(src / "empty.txt", "");
  write_file(src / ".hidden", "left out");
  // The source folder's own icon cache must not be carried over. Its "stale" key is looked for in
  // the packed cache further down.
  write_file(src / "icons_cache.json", "{\"stale\": \"x\"}");
  fake_mathjax(t.path());
  fs::path out = t.path() / "bin" / "gui_frontend";
  write_file(out / "old-file.js", encrypt_data("from an earlier pack"));

  std::vector<std::string> args = {"--source", src.string(), "--out", out.string()};
  for (const auto& a : mathjax_args(t.path())) args.push_back(a);
  auto r = run_pack(args);
  ASSERT_TRUE(r.status.success()) << r.err;

  // From here on the store's reading functions work on the packed folder, while the walk below
  // still goes over the source tree by full path.
  FrontendDirEnv env(out);
  size_t compared = 0;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    std::string rel = e.path().lexically_relative(src).generic_string();
    // These two have no byte-for-byte counterpart in the output: the hidden file is dropped, and
    // the icon cache is written anew by the pack program.
    if (rel == ".hidden" || rel == "icons_cache.json") continue;
    // An empty file is exempt from the "stored differently" check but still has to read back as
    // empty below.
    if (fs::file_size(e.path()) > 0) {
      EXPECT_NE(read_file(out / rel), read_file(e.path())) << rel << " is stored encoded";
    }
    EXPECT_EQ(read_frontend_file_bytes(rel), read_file(e.path())) << rel;
    ++compared;
  }
  // Without a lower bound on the number of files compared, the loop would also pass if the source
  // tree were nearly empty.
  EXPECT_GT(compared, 60u);
  EXPECT_FALSE(fs::exists(out / ".hidden"));
  EXPECT_FALSE(fs::exists(out / "old-file.js"));  // the folder is replaced whole
  EXPECT_EQ(read_frontend_file("index.html"), test::full_template());

  // The icon cache: one entry per icon file, as the run-time conversion gives it.
  Json cache = read_icon_cache();
  EXPECT_EQ(cache.size(), 42u);
  EXPECT_FALSE(cache.contains("stale"));
  {
    // The conversions read icon files from the current front-end folder, so the plain source is
    // selected for this block only. The cache was read before it, from the packed folder, and the
    // reads after the block need the packed folder again.
    FrontendDirEnv plain(src);
    EXPECT_EQ(cache["add.svg"], svg_to_data_uri("images/add.svg"));
    EXPECT_EQ(cache["app_icon.ico"], binary_to_data_uri("images/app_icon.ico"));
  }

  // The formula library below lib/, decoded by the store as the page server reads it.
  EXPECT_EQ(read_frontend_file("lib/mathjax.js"), "/* mml-chtml */");
  EXPECT_EQ(read_frontend_file_bytes("lib/output/chtml.js"), "/* chtml */");
  EXPECT_EQ(read_frontend_file_bytes("lib/output/svg.js"), "/* svg */");
  EXPECT_EQ(read_frontend_file_bytes("lib/output/fonts/mathjax-newcm-font/chtml.js"), "/* font */");
  EXPECT_EQ(read_frontend_file_bytes("lib/output/fonts/mathjax-newcm-font/chtml/woff2/mjx-ncm-n.woff2"),
            std::string("wOF2\0\1", 6));
  EXPECT_EQ(read_frontend_file_bytes("lib/output/fonts/mathjax-newcm-font/chtml/dynamic/arrows.js"),
            "/* arrows */");
  EXPECT_FALSE(fs::exists(out / "lib" / "tex-chtml.js"));
  EXPECT_FALSE(fs::exists(out / "lib" / "output" / "fonts" / "mathjax-newcm-font" / "svg.js"));
}

TEST(PackProgram, PlainOutputHoldsTheAssembledPage) {
  TempDir t;
  fs::path src = t.path() / "frontend";
  test::write_frontend(src);
  fake_mathjax(t.path());
  fs::path out = t.path() / "addin";
  // Unlike the encoded output folder, which is replaced whole, a plain output folder keeps files
  // the pack program did not write.
  write_file(out / "keep.txt", "not ours");
  std::vector<std::string> args = {"--plain", "--source", src.string(), "--out", out.string()};
  for (const auto& a : mathjax_args(t.path())) args.push_back(a);
  auto r = run_pack(args);
  ASSERT_TRUE(r.status.success()) << r.err;
  {
    FrontendDirEnv env(src);
    // The expected page is assembled in this process from the same source with no plug-ins, so the
    // program and build_html must agree on every byte.
    EXPECT_EQ(read_file(out / "index.html"), build_html(PluginSources{}));
  }
  // Equality alone would also hold for two empty pages; finding a known style sheet's text rules
  // that out.
  EXPECT_NE(read_file(out / "index.html").find("/*css:app.css*/"), std::string::npos);
  EXPECT_EQ(read_file(out / "mathjax.js"), "/* mml-chtml */");
  EXPECT_EQ(read_file(out / "output" / "chtml.js"), "/* chtml */");
  EXPECT_EQ(read_file(out / "output" / "fonts" / "mathjax-newcm-font" / "chtml" / "woff2" / "mjx-ncm-n.woff2"),
            std::string("wOF2\0\1", 6));
  EXPECT_EQ(read_file(out / "favicon.ico"), test::icon_ico());
  EXPECT_EQ(read_file(out / "keep.txt"), "not ours");
}

TEST(PackProgram, Refusals) {
  TempDir t;
  fs::path src = t.path() / "frontend";
  test::write_frontend(src);
  // Each case pairs arguments with the expected exit code and a piece of the error text. An output
  // folder called other_name, for example, gives code 1 and a message containing gui_frontend,
  // while leaving out --source gives code 2.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"--source", src.string(), "--out", (t.path() / "other_name").string()}, 1, "gui_frontend"},
      {{"--source", (t.path() / "missing").string(), "--out", (t.path() / "gui_frontend").string()}, 1,
       "前端源文件夹不存在"},
      {{"--source", src.string(), "--out", (t.path() / "gui_frontend").string(), "--mathjax",
        (t.path() / "no-mathjax").string()},
       1, "MathJax"},
      {{"--out", (t.path() / "gui_frontend").string()}, 2, "--source"},
  };
  for (const auto& c : cases) {
    auto r = run_pack(c.args);
    EXPECT_EQ(r.status.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // A refusal must come before anything is created, so neither output folder may exist after all
  // the cases have run.
  EXPECT_FALSE(fs::exists(t.path() / "other_name"));
  EXPECT_FALSE(fs::exists(t.path() / "gui_frontend"));
  auto help = run_pack({"--help"});
  EXPECT_EQ(help.status.code, 0);
  EXPECT_NE(help.out.find("--plain"), std::string::npos);
}

}  // namespace
}  // namespace larkspan::gui
