// The bridge's file methods and the dialog filter grammar, on real files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>

#include "desktop_fakes.h"
#include "larkspan/common/crypto.h"
#include "larkspan/gui/file_methods.h"
#include "larkspan/gui/gui_api.h"
#include "larkspan/platform/dialog_filter.h"
#include "support/held_database.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using larkspan::Json;
using namespace larkspan::gui;
using larkspan::test::LogCapture;
using larkspan::test::read_file;
using larkspan::test::TempDir;
using larkspan::test::write_file;

TEST(DialogFilter, GrammarAcceptsAndRefuses) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> patterns;
  };
  const Case cases[] = {
      {"所有文件 (*.*)", true, {"*.*"}},
      {"文本文件 (*.txt)", true, {"*.txt"}},
      {"Word 文档 (*.docx;*.doc)", true, {"*.docx", "*.doc"}},
      {"Archives_2 (*.tar.gz)", true, {"*.tar.gz"}},
      {"Any (*)", true, {"*"}},
      {"a-b (*.txt)", false, {}},          // hyphen in the label
      {"a/b (*.txt)", false, {}},          // slash in the label
      {"文本 ( *.txt)", false, {}},        // blank inside the brackets
      {"文本 (*.txt;*.*)", false, {}},     // *.* after another pattern
      {"文本(*.txt)", false, {}},          // no blank before the bracket
      {"文本 (*.txt)\n", false, {}},       // trailing line break
      {"1", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto f = larkspan::platform::parse_dialog_filter(c.text);
    EXPECT_EQ(f.has_value(), c.ok) << c.text;
    if (f && c.ok) {
      EXPECT_EQ(f->patterns, c.patterns) << c.text;
    }
  }
}

TEST(FileTypes, ConvertsPairsAndLeavesTheRestToTheDialog) {
  struct Case {
    Json in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {nullptr, {}},
      {Json::array(), {}},
      {Json{{"a", "b"}}, {}},  // a map is no list
      {Json::array({Json::array({"文本文件", "*.txt"}), Json::array({"所有文件", "*.*"})}),
       {"文本文件 (*.txt)", "所有文件 (*.*)"}},
      {Json::array({Json::array({"试卷", "*.docx", "ignored"})}), {"试卷 (*.docx)"}},
      {Json::array({"所有文件 (*.*)"}), {"所有文件 (*.*)"}},
      {Json::array({Json::array({"only"}), 5}), {"[\"only\"]", "5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(format_file_types(c.in), c.out) << c.in.dump();
}

TEST(FileDialogs, WindowMissingRefusedFilterCancelAndAnswer) {
  LogCapture logs;
  larkspan::test::FakeBackend backend;
  TempDir tmp;
  GuiAPI api(backend, "0.5.13", [&] { return tmp.path() / "user_config.db"; });
  EXPECT_EQ(api.save_file_dialog("a.docx", nullptr, ""), std::nullopt);
  EXPECT_TRUE(logs.contains("WARNING save_file_dialog: window 未就绪"));
  EXPECT_EQ(api.open_file_dialog(nullptr), std::nullopt);
  EXPECT_TRUE(logs.contains("WARNING open_file_dialog: window 未就绪"));

  larkspan::test::FakeWindow win;
  api.set_window(&win);
  // A one-element item is no filter text: refused, logged, null.
  EXPECT_EQ(api.save_file_dialog("a.docx", Json::array({Json::array({"only"})}), ""), std::nullopt);
  EXPECT_TRUE(logs.contains("ERROR save_file_dialog 失败: "));
  // Cancelled: null without a line.
  size_t before = logs.lines().size();
  EXPECT_EQ(api.open_file_dialog(Json::array({Json::array({"文本文件", "*.txt"})})), std::nullopt);
  EXPECT_EQ(logs.lines().size(), before);
  // A list of paths gives the first; the request carries name, folder and filters.
  win.dialog_answer = std::vector<std::string>{"/tmp/x.docx", "/tmp/y.docx"};
  EXPECT_EQ(api.save_file_dialog("试卷.docx", Json::array({Json::array({"Word", "*.docx"})}), "/tmp"),
            "/tmp/x.docx");
  ASSERT_FALSE(win.dialogs.empty());
  const auto& r = win.dialogs.back();
  EXPECT_EQ(r.kind, larkspan::platform::DialogKind::Save);
  EXPECT_EQ(r.default_name, "试卷.docx");
  EXPECT_EQ(r.directory, "/tmp");
  EXPECT_EQ(r.filters, std::vector<std::string>{"Word (*.docx)"});
}

TEST(ReadTextFile, Utf8GbkLineEndsAndMissing) {
  LogCapture logs;
  TempDir tmp;
  struct Case {
    std::string bytes;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"\xd6\xd0\xce\xc4\xca\xd4\xbe\xed\r\n", "中文试卷\n"},  // GBK
      {"第一行\r\n第二行\r第三行", "第一行\n第二行\n第三行"},
      {"\xef\xbb\xbf" "bom", "\xef\xbb\xbf" "bom"},  // the mark stays
      {"", ""},
      {"\x80\x80\xff", std::nullopt},  // neither UTF-8 nor GBK
  };
  int i = 0;
  for (const auto& c : cases) {
    fs::path p = tmp.path() / ("f" + std::to_string(i++) + ".txt");
    write_file(p, c.bytes);
    EXPECT_EQ(read_text_file(p.string()), c.text) << c.bytes;
  }
  EXPECT_TRUE(logs.contains(") 失败: "));
  EXPECT_EQ(read_text_file(tmp.path().string()), std::nullopt);
  EXPECT_TRUE(logs.contains("ERROR read_text_file: 文件不存在: " + tmp.path().string()));
  EXPECT_EQ(read_text_file(""), std::nullopt);
}

TEST(SaveTextFile, OnlyBareLineFeedsBecomeCrLf) {
  TempDir tmp;
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a\nb", "a\r\nb"},
      {"a\r\nb", "a\r\nb"},
      {"\n\n", "\r\n\r\n"},
      {"a\rb", "a\rb"},
      {"中文\n", "中文\r\n"},
  };
  for (const auto& c : cases) {
    fs::path p = tmp.path() / "sub" / "deeper" / "t.txt";
    ASSERT_TRUE(save_text_file(p.string(), c.in));
    EXPECT_EQ(read_file(p), c.out);
  }
  LogCapture logs;
  EXPECT_FALSE(save_text_file("bare.txt", "x"));  // no folder part
  EXPECT_TRUE(logs.contains("ERROR save_text_file(bare.txt) 失败: "));
}

TEST(SaveExamBytes, WrappedTruncatedAndBareName) {
  TempDir tmp;
  std::string bytes("PK\x03\x04 document \x00\xff body", 21);
  std::string b64 = larkspan::base64_encode(bytes);
  std::string wrapped;
  for (size_t i = 0; i < b64.size(); i += 8) wrapped += b64.substr(i, 8) + "\r\n";
  fs::path p = tmp.path() / "out" / "paper.docx";
  ASSERT_TRUE(save_exam_bytes(p.string(), wrapped));
  EXPECT_EQ(read_file(p), bytes);

  // A truncated final group fails and leaves the file as it was.
  LogCapture logs;
  EXPECT_FALSE(save_exam_bytes(p.string(), b64.substr(0, b64.size() - 3)));
  EXPECT_EQ(read_file(p), bytes);
  EXPECT_TRUE(logs.contains("ERROR save_exam_bytes(" + p.string() + ") 失败: "));
  EXPECT_FALSE(save_exam_bytes(p.string(), "5Lit5paH\xe4\xb8\xad"));  // beyond ASCII

  // A bare file name writes into the working folder.
  fs::path old = fs::current_path();
  fs::current_path(tmp.path());
  EXPECT_TRUE(save_exam_bytes("bare.bin", larkspan::base64_encode("xyz")));
  fs::current_path(old);
  EXPECT_EQ(read_file(tmp.path() / "bare.bin"), "xyz");
}

TEST(CopyDeleteOpen, Cases) {
  TempDir tmp;
  LogCapture logs;
  fs::path src = tmp.path() / "a.txt";
  write_file(src, "content");
  // Into a folder that does not exist yet.
  EXPECT_TRUE(copy_file(src.string(), (tmp.path() / "new" / "b.txt").string()));
  EXPECT_EQ(read_file(tmp.path() / "new" / "b.txt"), "content");
  EXPECT_EQ(fs::last_write_time(src), fs::last_write_time(tmp.path() / "new" / "b.txt"));
  // Into an existing folder, under the source's name.
  EXPECT_TRUE(copy_file(src.string(), (tmp.path() / "new").string()));
  EXPECT_EQ(read_file(tmp.path() / "new" / "a.txt"), "content");
  // A bare destination name fails; a missing source fails.
  EXPECT_FALSE(copy_file(src.string(), "b.txt"));
  EXPECT_TRUE(logs.contains("ERROR copy_file(" + src.string() + " \u2192 b.txt) 失败: "));
  EXPECT_FALSE(copy_file((tmp.path() / "none").string(), (tmp.path() / "x").string()));
  EXPECT_TRUE(logs.contains("ERROR copy_file: 源文件不存在: "));

  // delete_file: missing and empty paths are fine, a folder is skipped.
  EXPECT_TRUE(delete_file((tmp.path() / "none").string()));
  EXPECT_TRUE(delete_file(""));
  EXPECT_TRUE(delete_file((tmp.path() / "new").string()));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "new"));
  EXPECT_TRUE(logs.contains("WARNING delete_file: 路径存在但不是文件，跳过: "));
  EXPECT_TRUE(delete_file((tmp.path() / "new" / "a.txt").string()));
  EXPECT_FALSE(fs::exists(tmp.path() / "new" / "a.txt"));
  if (geteuid() != 0) {
    fs::permissions(tmp.path() / "new", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(delete_file((tmp.path() / "new" / "b.txt").string()));
    EXPECT_TRUE(logs.contains("ERROR delete_file("));
    fs::permissions(tmp.path() / "new", fs::perms::owner_all);
  }

  // open_folder: a file shows its folder; missing paths answer false quietly.
  std::vector<std::string> opened;
  auto opener = [&](const std::string& f) { opened.push_back(f); };
  EXPECT_TRUE(open_folder(src.string(), opener));
  EXPECT_TRUE(open_folder(tmp.path().string(), opener));
  size_t lines = logs.lines().size();
  EXPECT_FALSE(open_folder((tmp.path() / "none" / "x").string(), opener));
  EXPECT_FALSE(open_folder("", opener));
  EXPECT_EQ(logs.lines().size(), lines);
  EXPECT_EQ(opened, (std::vector<std::string>{tmp.path().string(), tmp.path().string()}));
  EXPECT_FALSE(open_folder(src.string(), [](const std::string&) { throw std::runtime_error("refused"); }));
  EXPECT_TRUE(logs.contains("ERROR open_folder(" + src.string() + ") 失败: refused"));
}

// The window holds the configuration database open. Its file methods,
// pointed at a database, never open it outside SQLite: a database is not
// read as text nor written over, whatever its name (here a second link that
// says nothing of what the file is), a copy of one goes through SQLite, and
// another program's close afterwards finds the window's locks in place.
TEST(FileMethodsOnADatabase, NeverCostTheWindowItsLocks) {
  struct Case {
    const char* what;
    std::function<void(const std::string& db, const std::string& other_name, const fs::path& dir)> run;
  };
  const Case cases[] = {
      {"read", [](const std::string&, const std::string& other, const fs::path&) {
         EXPECT_EQ(read_text_file(other), std::nullopt);
       }},
      {"copy from",
       [](const std::string& db, const std::string&, const fs::path& dir) {
         const fs::path copy = dir / "copy" / "设置副本.db";
         ASSERT_TRUE(copy_file(db, copy.string()));
         larkspan::test::ShellRun run = larkspan::test::sqlite_shell(copy, "SELECT count(*) FROM marks;");
         EXPECT_TRUE(run.ok) << run.err;
         EXPECT_EQ(run.out, "2\n");  // both marks of the round before, from the log too
         EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(db));
       }},
      {"copy over",
       [](const std::string&, const std::string& other, const fs::path& dir) {
         write_file(dir / "a.txt", "text");
         EXPECT_FALSE(copy_file((dir / "a.txt").string(), other));
       }},
      {"save text over",
       [](const std::string&, const std::string& other, const fs::path&) { EXPECT_FALSE(save_text_file(other, "x")); }},
      {"save paper over",
       [](const std::string&, const std::string& other, const fs::path&) {
         EXPECT_FALSE(save_exam_bytes(other, larkspan::base64_encode("PK")));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    LogCapture logs;
    larkspan::test::HeldDatabase held(tmp.path() / "user_config.db");
    ASSERT_EQ(held.other_program_round("before"), "");
    const fs::path other_name = tmp.path() / "notes.txt";
    fs::create_hard_link(held.path(), other_name);
    c.run(held.path().string(), other_name.string(), tmp.path());
    EXPECT_EQ(held.other_program_round("after"), "");
  }
}

TEST(UserSettings, ReadWriteReplaceAndNullFails) {
  larkspan::test::FakeBackend backend;
  TempDir tmp;
  fs::path db = tmp.path() / "data" / "user_config.db";
  GuiAPI api(backend, "0.5.13", [&] { return db; });
  EXPECT_EQ(api.get_user_setting("no_such_key"), std::nullopt);
  api.set_user_setting("last_opened_db", "a.lqbx");
  api.set_user_setting("last_opened_db", "b.lqbx");
  EXPECT_EQ(api.get_user_setting("last_opened_db"), "b.lqbx");
  api.set_user_setting("n", 5);
  EXPECT_EQ(api.get_user_setting("n"), "5");
  EXPECT_ANY_THROW(api.set_user_setting("last_opened_db", nullptr));
  EXPECT_EQ(api.get_user_setting("last_opened_db"), "b.lqbx");
}
