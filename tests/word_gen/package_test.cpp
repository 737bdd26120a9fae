/*
 * Takes the package layer through its whole path on real files: a skeleton folder is written,
 * footers and images are added to it, fragments are wrapped into a docx, and the folder is zipped
 * to its final place. External tools and the zip reader then inspect the results, so the checks
 * rest on the bytes on disk. The writing tests replace the sleep and archive callbacks to script a
 * locked target, and one forks a child to make a write fail part way. Tests share no files, but
 * some change the environment or the current directory for a moment and must put them back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "larkspan/common/errors.h"
#include "larkspan/platform/file_publish.h"
#include "larkspan/word_gen/safe_write.h"
#include "larkspan/word_gen/skeleton.h"
#include "docx_util.h"

namespace fs = std::filesystem;

namespace larkspan::word_gen {
namespace {

using testing::read_zip;
using testing::run;
using testing::quote;

// The package sits in a subfolder, so a test can place its output beside it and see whether
// anything escaped the package. The returned path is usable only while dir lives.
std::string skeleton(const test::TempDir& dir) {
  std::string root = (dir.path() / "pkg").string();
  detail::write_skeleton_files(root, "");
  return root;
}

TEST(Skeleton, BuiltInPartsAreWellFormed) {
  test::TempDir dir;
  std::string root = skeleton(dir);
  // Written by hand so that the footer XML, with its non-ASCII label, goes through the same lint
  // as the skeleton's parts.
  write_text_file(root + "/word/footer1.xml", footer_xml("试卷"));
  for (const char* part : {"[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels", "word/styles.xml",
                           "word/numbering.xml", "word/settings.xml", "word/fontTable.xml", "word/webSettings.xml",
                           "word/footer1.xml"}) {
    // The path is quoted because the brackets of [Content_Types].xml mean something to the shell.
    // Folding stderr into stdout puts xmllint's message into the failure text.
    auto [rc, out] = run("xmllint --noout " + quote(root + "/" + part) + " 2>&1");
    EXPECT_EQ(rc, 0) << part << ": " << out;
  }
  EXPECT_TRUE(fs::is_directory(root + "/word/media"));
  EXPECT_NE(footer_xml("答案").find("答案第 "), std::string::npos);
}

TEST(Skeleton, FooterDeclarationAddsEachEntryOnce) {
  test::TempDir dir;
  std::string root = skeleton(dir);
  detail::declare_footer_part(root, "rId6", "footer1.xml");
  // The same call again must find its own entries and leave both parts as they are.
  detail::declare_footer_part(root, "rId6", "footer1.xml");
  std::string rels = read_text_file(root + "/word/_rels/document.xml.rels");
  std::string ct = read_text_file(root + "/[Content_Types].xml");
  // Equal first and last positions rule out a second copy. They would also be equal if both were
  // npos, so the next check proves that the relationship is there at all.
  EXPECT_EQ(rels.find("Id=\"rId6\""), rels.rfind("Id=\"rId6\""));
  EXPECT_NE(rels.find("Target=\"footer1.xml\""), std::string::npos);
  EXPECT_EQ(ct.find("/word/footer1.xml"), ct.rfind("/word/footer1.xml"));
  // An id already used by another relationship still gets the override.
  detail::declare_footer_part(root, "rId5", "footer2.xml");
  // The parts are changed on disk, so the strings read earlier are stale. Here rId5 belongs to
  // another part: no relationship to footer2.xml may appear, yet its content type is still
  // declared.
  rels = read_text_file(root + "/word/_rels/document.xml.rels");
  EXPECT_EQ(rels.find("footer2.xml"), std::string::npos);
  EXPECT_NE(read_text_file(root + "/[Content_Types].xml").find("/word/footer2.xml"), std::string::npos);
}

// Ten names in map order, each awkward in its own way. Folder parts are dropped at either slash,
// so "a/b\c.webp" becomes c.webp. Names that cannot be kept become "image" plus their place in the
// map: R&D.png is fifth and becomes image5.png, and noext is eighth and becomes image8.bin.
TEST(MediaInjection, NamesAreSafeUniqueAndEscaped) {
  test::TempDir dir;
  std::string root = skeleton(dir);
  MediaMap media;
  media.set("rId100", {"image1.png", "A"});
  media.set("rId101", {"image1.png", "B"});
  // Clashes are judged without regard to case: image1.png is taken, the second one became
  // image1_1.png, so this one ends as IMAGE1_2.PNG with its own spelling kept. A file system that
  // ignores case would otherwise overwrite the first image.
  media.set("rId102", {"IMAGE1.PNG", "C"});
  media.set("rId103", {"a/b\\c.webp", "D"});
  media.set("rId104", {"R&D.png", "E"});
  media.set("rId105", {"../x.png", "F"});
  media.set("rId106", {"图.png", "G"});
  media.set("rId107", {"noext", "H"});
  media.set("rId108", {"scan.heic", "I"});
  media.set("rId109", {"evil\".gif", "J"});
  detail::inject_media_to_package(root, media);

  std::vector<std::string> names;
  for (const auto& f : fs::directory_iterator(root + "/word/media")) names.push_back(f.path().filename().string());
  // Directory order is unspecified, so the names are sorted. The order is by byte: capitals come
  // first, and '.' before '0' before '_' puts image1.png, image10.gif and image1_1.png in that
  // sequence.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"IMAGE1_2.PNG", "c.webp", "image1.png", "image10.gif", "image1_1.png",
                                             "image5.png", "image7.png", "image8.bin", "scan.heic", "x.png"}));
  // Nothing was written outside the package folder.
  EXPECT_FALSE(fs::exists(fs::path(root) / "word" / "x.png"));
  // "../x.png" taken literally would climb out of the media folder; its file is expected inside,
  // as x.png.
  EXPECT_FALSE(fs::exists(dir.path() / "x.png"));

  std::string rels = read_text_file(root + "/word/_rels/document.xml.rels");
  std::string ct = read_text_file(root + "/[Content_Types].xml");
  // Both parts took text derived from the image names, where a raw '&' or quote would break the
  // XML.
  for (const std::string& part : {root + "/word/_rels/document.xml.rels", root + "/[Content_Types].xml"}) {
    auto [rc, out] = run("xmllint --noout " + quote(part) + " 2>&1");
    EXPECT_EQ(rc, 0) << out;
  }
  // The relationship has to follow the renaming: rId101 asked for image1.png but must point at
  // image1_1.png, or it would show the picture of rId100.
  EXPECT_NE(rels.find("Id=\"rId101\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
                      "Target=\"media/image1_1.png\""),
            std::string::npos);
  // Relationships are written in the order of the map.
  EXPECT_LT(rels.find("rId100"), rels.find("rId109"));
  EXPECT_NE(ct.find("Extension=\"webp\" ContentType=\"image/webp\""), std::string::npos);
  EXPECT_NE(ct.find("Extension=\"heic\" ContentType=\"image/jpeg\""), std::string::npos);
  EXPECT_NE(ct.find("Extension=\"bin\""), std::string::npos);
  EXPECT_EQ(ct.find("Extension=\"PNG\""), std::string::npos);  // png is declared already
}

TEST(MediaInjection, EmptyMapTouchesNothing) {
  test::TempDir dir;
  std::string root = skeleton(dir);
  std::string before = read_text_file(root + "/[Content_Types].xml");
  // The time is compared as well as the text, since rewriting the part with identical bytes would
  // pass a comparison of content alone.
  auto t = fs::last_write_time(root + "/[Content_Types].xml");
  detail::inject_media_to_package(root, {});
  EXPECT_EQ(read_text_file(root + "/[Content_Types].xml"), before);
  EXPECT_EQ(fs::last_write_time(root + "/[Content_Types].xml"), t);
}

TEST(Wrappers, FragmentWithImagesOpensInPandoc) {
  test::TempDir dir;
  std::string frag = test::read_file(testing::fixture("stem_image.xml"));
  // The id under which the fixture's fragment refers to its picture; the map must use the same one
  // for the picture to be found.
  std::string rid = test::read_file(testing::fixture("stem_image.rid"));
  // A second reference to a fixed-part id without image, and a hyperlink.
  frag += "<w:p><w:r><w:drawing><a:blip r:embed=\"rId3\"/></w:drawing></w:r><w:hyperlink r:id=\"rId9\">"
          "<w:r><w:t>链接</w:t></w:r></w:hyperlink></w:p>";
  MediaMap media;
  media.set(rid, {"dot.png", test::read_file(testing::fixture("dot.png"))});
  // No reference in the fragment names this id, so the image must stay out of the archive.
  media.set("rId77", {"unused.png", "x"});
  std::string out = (dir.path() / "wrapped.docx").string();
  // The working folder goes to a temporary folder of this test alone, so
  // other programs working in the system's temporary folder at the same
  // time cannot be mistaken for a leftover.
  test::TempDir scratch;
  // An optional keeps "was not set" apart from "was set to nothing", so the restore can unset a
  // variable that did not exist. The value is copied because setenv may invalidate the pointer
  // getenv returned.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    ::setenv(name, scratch.path().c_str(), 1);
  }
  std::string written = wrap_xml_in_docx_with_media(frag, out, media);
  // Restored before the checks, so a failing ASSERT cannot leave later tests with a temporary
  // folder that is about to be deleted.
  for (const auto& [name, v] : saved) {
    if (v) ::setenv(name, v->c_str(), 1); else ::unsetenv(name);
  }
  // The caller gets the resolved path back, which can differ from the one passed in when the
  // temporary folder is reached through a link.
  EXPECT_EQ(written, fs::weakly_canonical(out).string());
  // No working folder stays behind.
  EXPECT_TRUE(fs::is_empty(scratch.path()));
  auto entries = read_zip(out);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].first, "[Content_Types].xml");
  std::string doc = testing::entry(entries, "word/document.xml");
  // The picture's own id is replaced by rId8, clear of the ids that the fixed parts use.
  EXPECT_NE(doc.find("r:embed=\"rId8\""), std::string::npos);
  EXPECT_EQ(doc.find("r:embed=\"rId3\""), std::string::npos);  // would point at the settings part
  // The hyperlink has no relationship in this package, so its id must go, while its text may stay.
  EXPECT_EQ(doc.find("r:id=\"rId9\""), std::string::npos);
  EXPECT_TRUE(testing::has_entry(entries, "word/media/dot.png"));
  EXPECT_FALSE(testing::has_entry(entries, "word/media/unused.png"));
  auto [rc, text] = run("pandoc -f docx -t plain " + quote(out) + " 2>&1");
  EXPECT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("已知函数"), std::string::npos);
}

TEST(Wrappers, SwappedIdsAreRewrittenOnce) {
  test::TempDir dir;
  // New ids are given in order of appearance, so rId9 becomes rId8 and rId8 becomes rId9.
  // Replacing one id after the other across the text would turn the first into rId8 and then back
  // into rId9, leaving both pictures the same; each reference must be rewritten in a single pass.
  std::string frag = "<w:p><w:r><a:blip r:embed=\"rId9\"/></w:r><w:r><a:blip r:embed=\"rId8\"/></w:r></w:p>";
  MediaMap media;
  media.set("rId8", {"eight.png", "8"});
  media.set("rId9", {"nine.png", "9"});
  std::string out = (dir.path() / "w.docx").string();
  wrap_xml_in_docx_with_media(frag, out, media);
  auto entries = read_zip(out);
  std::string doc = testing::entry(entries, "word/document.xml");
  EXPECT_LT(doc.find("rId8"), doc.find("rId9"));
  std::string rels = testing::entry(entries, "word/_rels/document.xml.rels");
  // The id alone proves little: rId8 must now lead to nine.png, the picture that the first
  // reference meant.
  EXPECT_NE(rels.find("Id=\"rId8\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
                      "Target=\"media/nine.png\""),
            std::string::npos);
}

TEST(Wrappers, MissingFolderFailsAtOnce) {
  test::TempDir dir;
  // The parent folder is absent and is not created for the caller; the error has its own type,
  // apart from the locked-file case.
  EXPECT_THROW(wrap_xml_in_docx("<w:p/>", (dir.path() / "no" / "x.docx").string()), FileNotFoundError);
}

// --- safe writing ---

struct LockScript {
  // Scripts a target that is held open by another program and records what the writer did about
  // it.
  explicit LockScript(int locked, bool fallback = false) : locked_attempts(locked), fallback_locked(fallback) {}
  int locked_attempts;  // attempts on the requested path that are refused
  // When set, each attempt on the fallback path is refused too.
  bool fallback_locked;
  // Attempts in order, refused ones included, so its size is the number of tries.
  std::vector<std::string> targets;
  // Seconds the writer asked to sleep; nothing really waits, which keeps the tests quick.
  std::vector<double> waits;
};

// Both callbacks hold s by reference, so the script must outlive the options made from it.
SafeWriteOptions scripted(LockScript& s) {
  SafeWriteOptions o;
  o.sleep = [&s](double w) { s.waits.push_back(w); };
  o.write_archive = [&s](const PackageParts& parts, const fs::path& target) {
    s.targets.push_back(target.string());
    // An underscore in the file name marks the fallback, so a requested name used with this helper
    // must have none. The folder is left out of the test because a temporary folder may contain
    // one.
    bool is_fallback = target.filename().string().find('_') != std::string::npos;
    // The counter drops only for attempts on the requested path. With 1 the first try is refused
    // and the second goes through; with 0 the first one does.
    if (is_fallback ? s.fallback_locked : s.locked_attempts-- > 0) {
      // PermissionError is the type that makes the writer wait and try again.
      throw PermissionError("[Errno 13] Permission denied: '" + target.string() + "'");
    }
    write_zip_archive(parts, target);
  };
  return o;
}

TEST(SafeWrite, RetriesThenFallsBack) {
  test::TempDir dir;
  std::string root = skeleton(dir);
  std::string out = (dir.path() / "exam.docx").string();

  LockScript free_path(0);
  EXPECT_EQ(detail::safe_write_zip(root, out, scripted(free_path)), std::make_pair(out, false));
  EXPECT_TRUE(free_path.waits.empty());

  // One refusal costs a single one-second wait, and the paper still lands on the requested path.
  LockScript once(1);
  EXPECT_EQ(detail::safe_write_zip(root, out, scripted(once)), std::make_pair(out, false));
  EXPECT_EQ(once.waits, std::vector<double>{1.0});

  // 100 is more than the writer will try, so the requested path stays locked to the end.
  LockScript always(100);
  auto opts = scripted(always);
  opts.fallback_suffix = "_backup";
  auto [path, used] = detail::safe_write_zip(root, out, opts);
  EXPECT_TRUE(used);
  EXPECT_EQ(path, (dir.path() / "exam_backup.docx").string());
  // Four refusals have three waits between them, each twice the last. The fallback is then tried
  // without a further wait, which makes five targets.
  EXPECT_EQ(always.waits, (std::vector<double>{1.0, 2.0, 4.0}));
  EXPECT_EQ(always.targets.size(), 5u);
  EXPECT_FALSE(read_zip(path).empty());

  LockScript zero(100);
  auto zopts = scripted(zero);
  // With no tries allowed, the requested path is skipped: the one target recorded is the fallback.
  zopts.max_retries = 0;
  auto [zpath, zused] = detail::safe_write_zip(root, out, zopts);
  EXPECT_TRUE(zused);
  EXPECT_EQ(zero.targets.size(), 1u);
  // Without a suffix of its own the fallback carries the current time, so the test can pin only
  // the first digits of the year.
  EXPECT_NE(zpath.find("exam_20"), std::string::npos);  // time-stamped
}

TEST(SafeWrite, BothLockedRaisesPermissionError) {
  test::TempDir dir;
  std::string root = skeleton(dir);
  // With the fallback locked as well there is nowhere left to write, and the refusal has to reach
  // the caller.
  LockScript s(100, true);
  auto o = scripted(s);
  o.max_retries = 2;
  EXPECT_THROW(detail::safe_write_zip(root, (dir.path() / "e.docx").string(), o), PermissionError);
}

TEST(SafeWrite, FailureKeepsThePreviousPaper) {
  test::TempDir dir;
  std::string root = skeleton(dir);
  std::string noise;
  {
    // Random bytes hardly compress, so the archive stays near 400000 bytes and is sure to pass the
    // child's limit of 65536.
    std::ifstream rnd("/dev/urandom", std::ios::binary);
    noise.resize(400000);
    rnd.read(noise.data(), static_cast<std::streamsize>(noise.size()));
  }
  test::write_file(root + "/word/media/big.bin", noise);
  std::string out = (dir.path() / "exam.docx").string();
  test::write_file(out, "previous paper");
  // A child whose file size limit is too small for the archive: the disk
  // "fills up" in the middle of writing.
  pid_t pid = fork();
  // The limit is set in a child because a lowered hard limit cannot be raised again without
  // privilege and would hamper the tests that follow.
  if (pid == 0) {
    // Passing the limit raises this signal, which kills the process by default. Ignored, it lets
    // the write fail with an error that the writer can handle.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {65536, 65536};
    setrlimit(RLIMIT_FSIZE, &lim);
    try {
      write_zip_archive(root, out);
    } catch (const OSError&) {
      // The exit code carries the outcome to the parent: 3 for the expected error, 4 for another
      // one, 0 for a write that went through. _exit skips destructors and exit handlers, so the
      // child neither deletes the temporary folder nor reports test results.
      _exit(3);
    } catch (...) {
      _exit(4);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code to read, so this comes first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(test::read_file(out), "previous paper");
  size_t files = 0;
  // The package is a folder and is not counted, which leaves the old paper as the one regular
  // file.
  for (const auto& f : fs::directory_iterator(dir.path())) files += f.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);  // no temporary file is left beside it
}

TEST(SafeWrite, ArchiveOrderAndRelativePath) {
  test::TempDir dir;
  std::string root = skeleton(dir);
  fs::path cwd = fs::current_path();
  // The current directory belongs to the whole process; it is put back before the first check so
  // that a failure cannot strand later tests in a deleted folder.
  fs::current_path(dir.path());
  auto [path, used] = detail::safe_write_zip(root, "rel.docx");
  fs::current_path(cwd);
  EXPECT_FALSE(used);
  // A relative name is resolved against the directory current at the call and comes back absolute.
  EXPECT_EQ(path, (fs::weakly_canonical(dir.path()) / "rel.docx").string());
  auto entries = read_zip(path);
  ASSERT_EQ(entries.size(), 9u);
  EXPECT_EQ(entries[0].first, "[Content_Types].xml");
  // The media folder exists but is empty, and an empty folder gets no entry.
  for (const auto& [name, data] : entries) EXPECT_EQ(name.find("media"), std::string::npos);
  // A leading dot starts a hidden name, not an extension, so the suffix goes at the end. In the
  // next case the dot belongs to a folder and must not attract the suffix either.
  EXPECT_EQ(fallback_path_for("/a/.hidden", "_x"), "/a/.hidden_x");
  EXPECT_EQ(fallback_path_for("/a/b.c/exam", "_x"), "/a/b.c/exam_x");
}

TEST(SafeWrite, GeneratedNameNeverReplacesAFile) {
  test::TempDir dir;
  std::string root = skeleton(dir);
  fs::path wanted = dir.path() / "卷_20260101_000000.docx";
  test::write_file(wanted, "someone else's paper");
  test::write_file(dir.path() / "卷_20260101_000000_2.docx", "another one");
  SafeWriteOptions keep;
  // Asks for a free name instead of replacing a file: the wanted name and its _2 are taken, so the
  // paper goes to _3. This is not a fallback, so the flag stays false.
  keep.keep_existing = true;
  auto [path, used] = detail::safe_write_zip(root, wanted.string(), keep);
  EXPECT_FALSE(used);
  EXPECT_EQ(path, (dir.path() / "卷_20260101_000000_3.docx").string());
  EXPECT_EQ(read_zip(path).size(), 9u);
  EXPECT_EQ(test::read_file(wanted), "someone else's paper");
  EXPECT_EQ(test::read_file(dir.path() / "卷_20260101_000000_2.docx"), "another one");
  // A free name is taken as it is; without keep_existing the named file is replaced.
  auto [fresh, f_used] = detail::safe_write_zip(root, (dir.path() / "new.docx").string(), keep);
  EXPECT_EQ(fresh, (dir.path() / "new.docx").string());
  // Run last, because it replaces the file whose survival was checked above.
  auto [same, s_used] = detail::safe_write_zip(root, wanted.string());
  EXPECT_EQ(same, wanted.string());
  EXPECT_EQ(read_zip(same).size(), 9u);
  for (const auto& f : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(is_writer_temp_name(f.path().filename().string())) << f.path();
}

TEST(SafeWrite, StaleTemporaryFilesAreSweptWhenTheNextPaperIsWritten) {
  // The flag says whether a name has the writer's form: a leading dot, a name, a dot, twelve
  // lowercase hex digits, ".tmp" and optionally a dot with six more characters. The false ones
  // each miss by one point, such as capital digits, eleven digits or no name before them, so a
  // user's file is not taken for a leftover.
  const std::vector<std::pair<std::string, bool>> names = {
      {".卷.docx.0123456789ab.tmp", true},       {".exam.docx.a1b2c3d4e5f6.tmp.Xy12Zq", true},
      {".x.0123456789ab.tmp", true},             {"exam.docx.0123456789ab.tmp", false},
      {".exam.docx.0123456789AB.tmp", false},    {".exam.docx.0123456789a.tmp", false},
      {".exam.docx.0123456789ab.tmp.toolong1", false}, {".0123456789ab.tmp", false},
      {"notes.tmp", false},                      {".exam.docx", false},
  };
  for (const auto& [name, ours] : names) EXPECT_EQ(is_writer_temp_name(name), ours) << name;

  test::TempDir dir;
  std::string root = skeleton(dir);
  fs::path out = dir.path() / "papers";
  fs::create_directories(out);
  // Old enough to be swept even while another writer is at work in the folder.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(25);
  for (const auto& [name, ours] : names) {
    test::write_file(out / name, "left over");
    fs::last_write_time(out / name, old_time);
  }
  test::write_file(out / ".young.docx.00000000000a.tmp", "being written by another worker");
  {
    // Lives for this block only. While it does, the young file may be in use and has to survive
    // the sweep; once it is gone, the next write may remove it.
    platform::FolderWriter other(out);  // that other worker, at work in the folder
    write_zip_archive(root, out / "next.docx", true);
  }
  // Age alone does not condemn a file: all of these are 25 hours old, and those of another form
  // must remain.
  for (const auto& [name, ours] : names) EXPECT_EQ(fs::exists(out / name), !ours) << name;
  EXPECT_TRUE(fs::exists(out / ".young.docx.00000000000a.tmp"));
  EXPECT_EQ(read_zip((out / "next.docx").string()).size(), 9u);
  // With no other writer at work, a young one is a dead writer's: swept at
  // once; a file of another form stays whatever its age.
  test::write_file(out / "notes.tmp", "the user's");
  write_zip_archive(root, out / "again.docx", true);
  EXPECT_FALSE(fs::exists(out / ".young.docx.00000000000a.tmp"));
  EXPECT_TRUE(fs::exists(out / "notes.tmp"));
  EXPECT_EQ(read_zip((out / "again.docx").string()).size(), 9u);
}

}  // namespace
}  // namespace larkspan::word_gen
