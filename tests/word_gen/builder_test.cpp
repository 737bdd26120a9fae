/*
 * Builds whole exam papers in temporary folders and reads the finished .docx back, so most checks
 * look at the text and zip entries a reader would get. Questions start as small WordprocessingML
 * fragments, go through generate_exam_paper or through an ExamDocumentBuilder that takes
 * add_questions before build, and return through read_zip and body_texts. What the document
 * doesn't show, such as remapped relationship ids or a score lookup, is reached through
 * detail::BuilderAccess. Locked files, refused writes and bank reads are played out by replacing
 * package_options and bank_media_reader on the builder, which has to happen before build is
 * called.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "larkspan/common/errors.h"
#include "larkspan/word_gen/builder.h"
#include "larkspan/word_gen/elements.h"
#include "larkspan/word_gen/exam_paper.h"
#include "docx_util.h"

namespace fs = std::filesystem;

namespace larkspan::word_gen {
namespace {

using testing::item;
using testing::para;
using testing::read_zip;

// Each fragment is parsed as XML of its own, so its root element has to bind the w, r and a
// prefixes itself.
const std::string kDecl =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"";

// The picture is a bare a:blip with its r:embed id, which is as much as the builder needs to find
// and remap it. Both arguments are pasted in unescaped, so they must not contain XML markup
// characters.
std::string image_para(const std::string& text, const std::string& rid) {
  return "<w:p " + kDecl + "><w:r><w:t>" + text + "</w:t></w:r><w:r><w:drawing><a:blip r:embed=\"" + rid +
         "\"/></w:drawing></w:r></w:p>";
}

// Texts of the body's children (paragraph or table), in order.
std::vector<std::string> body_texts(const std::string& docx) {
  auto entries = read_zip(docx);
  auto root = parse_xml(testing::entry(entries, "word/document.xml"));
  std::vector<std::string> out;
  // children[0] of the root is w:body. Its last child is the section properties, which hold no
  // w:t, so lists made here end with an empty string; blank paragraphs give empty strings too.
  // Text split over runs or table cells is joined without a separator.
  for (const auto& c : root->children[0]->children) {
    std::string t;
    static_cast<const Element&>(*c).walk([&](const Element& e) {
      if (e.tag == W + "t") t += e.text;
    });
    out.push_back(t);
  }
  return out;
}

// Compares the whole text of a child, so a leftover source number or a missing label makes the
// check fail where a substring search would pass.
bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(ScoreLookup, Table) {
  struct Case {
    Json scores, per_q;
    const char* type;
    const char* qid;
    Json expected;
  };
  // The rows fix the order of lookup: a per-question score other than zero, then the type's score
  // under the key as given, then under its name in the other language, then 0. A per-question 0
  // therefore falls back to 5, while a type score of 0 counts as found and hides the 9 stored
  // under the Chinese name.
  const Case cases[] = {
      {{{"choice", 5}}, {{"q1", 0}}, "choice", "q1", 5},
      {{{"choice", 5}}, {{"q1", 3}}, "choice", "q1", 3},
      {{{"choice", 0}, {"选择题", 9}}, Json::object(), "choice", "", 0},
      {{{"选择题", 4}}, Json::object(), "choice", "", 4},
      {{{"choice", 6}}, Json::object(), "选择题", "", 6},
      {{{"choice", 6}}, Json::object(), "解答题", "", 0},
      {Json::object(), {{"q1", 7}}, "choice", "q1", 7},
      {Json::object(), Json::object(), "choice", "q1", 0},
      {{{"fill", 2.5}}, Json::object(), "fill", "", 2.5},
  };
  for (const auto& c : cases) {
    ExamConfig cfg;
    cfg.scores = c.scores;
    cfg.per_question_scores = c.per_q;
    ExamDocumentBuilder b(cfg);
    EXPECT_EQ(detail::BuilderAccess::lookup_score(b, c.type, c.qid), c.expected) << c.type << " " << c.scores.dump();
  }
  ExamConfig bad;
  // A score given as text must raise TypeError; treating it as 0 would quietly print a paper with
  // wrong totals.
  bad.per_question_scores = {{"q1", "many"}};
  EXPECT_THROW(detail::BuilderAccess::lookup_score(ExamDocumentBuilder(bad), "choice", "q1"), TypeError);
}

TEST(ExamConfigFromDict, DefaultsAndTruthValues) {
  ExamConfig d = ExamConfig::from_dict(Json::object());
  EXPECT_TRUE(d.include_answer);
  EXPECT_EQ(d.answer_position, "end");
  EXPECT_EQ(d.numbering_mode, "by_type");
  EXPECT_TRUE(d.scores.empty());
  EXPECT_EQ(d.created_by, "system");
  // Flags follow truth values, not the spelled word: the non-empty text "false" counts as true,
  // while 0 and the empty text count as false. A null title becomes empty text, the unknown key
  // extra is passed over, and created_by stays "system" although the input says "x".
  ExamConfig c = ExamConfig::from_dict(
      {{"include_answer", "false"}, {"include_analysis", 0}, {"reserve_answer_space", ""}, {"title", nullptr},
       {"scores", {{"choice", 5}}}, {"created_by", "x"}, {"extra", 1}});
  EXPECT_TRUE(c.include_answer);
  EXPECT_FALSE(c.include_analysis);
  EXPECT_FALSE(c.reserve_answer_space);
  EXPECT_EQ(c.title, "");
  EXPECT_EQ(c.scores["choice"], 5);
  EXPECT_EQ(c.created_by, "system");
  // An array has no named settings to read, so it is refused instead of yielding the defaults.
  EXPECT_THROW(ExamConfig::from_dict(Json::array()), ValueError);
}

TEST(Build, EmptyListTouchesNothing) {
  test::TempDir dir;
  int calls = 0;
  std::vector<QuestionItem> none;
  // The sub folder doesn't exist beforehand. Its absence afterwards, together with zero progress
  // calls, shows that an empty list is turned down before any folder is made or any step is
  // reported.
  auto r = generate_exam_paper(none, (dir.path() / "sub" / "e.docx").string(), std::nullopt, {},
                               [&](int, const std::string&) { ++calls; });
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.errors, std::vector<std::string>{"No questions to include in exam"});
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(fs::exists(dir.path() / "sub"));
}

TEST(Build, ProgressAndResultOfAFreePath) {
  test::TempDir dir;
  std::vector<QuestionItem> qs = {item("q1", "choice", para("1. 甲"), para("A"), para("因为")),
                                  item("q2", "fill", para("乙"), para("B")),
                                  item("q3", "choice", para("丙"))};
  std::vector<std::pair<int, std::string>> calls;
  // Two folder levels are missing here, so a successful result also proves that the parents of the
  // output path are created.
  std::string out = (dir.path() / "new" / "folder" / "exam.docx").string();
  auto r = generate_exam_paper(qs, out, std::nullopt, {},
                               [&](int p, const std::string& m) { calls.emplace_back(p, m); });
  ASSERT_TRUE(r.success) << (r.errors.empty() ? "" : r.errors[0]);
  // The result carries the resolved path. Comparing with the raw text would fail where the
  // temporary folder is reached through a symbolic link.
  EXPECT_EQ(r.output_path, fs::weakly_canonical(out).string());
  EXPECT_EQ(r.total_questions, 3);
  std::vector<int> pcts;
  for (const auto& c : calls) pcts.push_back(c.first);
  // After the first call at 1, three stages share the scale and divide their span by the three
  // questions, rounding down: media covers 0 to 30 (10, 20, 30), assembly 30 to 70 (43, 56, 70)
  // and answers 70 to 90 (76, 83, 90). For instance 30 + 40 * 2 / 3 gives 56. The indexes used
  // below depend on this sequence.
  EXPECT_EQ(pcts, (std::vector<int>{1, 10, 20, 30, 43, 56, 70, 76, 83, 90, 100}));
  EXPECT_EQ(calls[2].second, "收集媒体 2/3...");
  EXPECT_EQ(calls[5].second, "组装文档 2/3...");
  EXPECT_EQ(calls[7].second, "答案与解析 1/3...");
  EXPECT_EQ(calls.back().second, "试卷生成完毕");
  // Numbers are written into the items: by type, choice 1 and 2, fill 1.
  EXPECT_EQ(qs[0].number, "1");
  EXPECT_EQ(qs[1].number, "1");
  EXPECT_EQ(qs[2].number, "2");
}

TEST(Build, FinishedTreesGoToTheKeeperWhileOneIsSet) {
  test::TempDir dir;
  // Builds the same two questions under a different file name each time and returns the zip
  // entries, so results can be compared without the name playing a part. The picture in q2 brings
  // the media path into the comparison.
  auto paper = [&](const std::string& name) {
    std::vector<QuestionItem> qs = {item("q1", "choice", para("甲题"), para("A"), para("甲解析")),
                                    item("q2", "fill", image_para("乙题", "rId5"), para("B"))};
    QuestionMediaCache cache;
    cache["q2"].set("rId5", {"dot.png", test::read_file(testing::fixture("dot.png"))});
    auto r = generate_exam_paper(qs, (dir.path() / name).string(), std::nullopt, {}, {}, cache);
    EXPECT_TRUE(r.success) << (r.errors.empty() ? "" : r.errors[0]);
    return read_zip(r.output_path);
  };
  const auto freed = paper("freed.docx");
  std::vector<std::shared_ptr<void>> kept;
  // The keeper is set apart from any builder and stays in force for later papers. It captures kept
  // by reference, so it has to be cleared before that vector goes out of scope.
  set_finished_tree_keeper([&](std::shared_ptr<void> tree) { kept.push_back(std::move(tree)); });
  const auto held = paper("held.docx");
  // Clearing comes ahead of the first ASSERT, since a failed ASSERT returns from the test and
  // would leave the keeper pointing at a dead local.
  set_finished_tree_keeper({});
  EXPECT_EQ(held, freed);  // the same paper either way
  ASSERT_FALSE(kept.empty());
  // What was handed over is whole: first the paper's body with the questions' text.
  for (const auto& tree : kept) EXPECT_NE(tree, nullptr);
  // Trees are handed over as shared_ptr<void>, so this cast is unchecked and relies on the paper's
  // body being the first tree delivered.
  const auto& body = *std::static_pointer_cast<Element>(kept.front());
  std::string text;
  body.walk([&](const Element& e) { text += e.text; });
  EXPECT_EQ(body.local_name(), "body");
  EXPECT_NE(text.find("甲题"), std::string::npos) << text;
  EXPECT_NE(text.find("乙题"), std::string::npos) << text;
  const size_t handed = kept.size();
  paper("after.docx");
  EXPECT_EQ(kept.size(), handed);  // no keeper: freed as usual
}

TEST(Build, LockedOutputFallsBackAndSaysSo) {
  test::TempDir dir;
  std::vector<QuestionItem> qs = {item("q1", "choice", para("甲"))};
  std::string last;
  ExamDocumentBuilder b(ExamConfig{}, {}, [&](int, const std::string& m) { last = m; });
  b.add_questions(qs);
  std::string out = (dir.path() / "exam.docx").string();
  // Replaces the wait between write attempts, so that the retries on the locked path take no time.
  b.package_options.sleep = [](double) {};
  // A fixed suffix makes the fallback name predictable: exam.docx becomes exam_fb.docx.
  b.package_options.fallback_suffix = "_fb";
  // Refuses the requested path alone and writes any other for real. Retries on the original
  // therefore keep failing, and the fallback ends up as a readable archive.
  b.package_options.write_archive = [&](const PackageParts& parts, const fs::path& t) {
    if (t.string() == out) throw PermissionError("[Errno 13] Permission denied: '" + out + "'");
    write_zip_archive(parts, t);
  };
  auto r = b.build(out);
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.output_path, (dir.path() / "exam_fb.docx").string());
  EXPECT_EQ(last, "试卷生成完毕（原路径被占用，已使用备用文件名）");
  ASSERT_FALSE(r.warnings.empty());
  EXPECT_EQ(r.warnings.back(), "原输出路径 '" + out + "' 被占用，已改为 '" + r.output_path + "'");
  // The warnings have gone over to the result; the builder holds none of them once build returns.
  EXPECT_TRUE(b.warnings().empty());
}

TEST(Build, FailuresBecomeResultErrors) {
  test::TempDir dir;
  std::vector<QuestionItem> qs = {item("q1", "choice", para("甲"))};
  // An exception thrown by the caller's progress callback doesn't escape. It ends the build and is
  // reported as its type name and message, with the question count still filled in.
  auto r = generate_exam_paper(qs, (dir.path() / "e.docx").string(), std::nullopt, {},
                               [](int, const std::string&) { throw ValueError("回调失败"); });
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.errors, std::vector<std::string>{"ValueError: 回调失败"});
  EXPECT_EQ(r.total_questions, 1);

  ExamDocumentBuilder b(ExamConfig{});
  b.add_questions(qs);
  b.package_options.max_retries = 1;
  // This hook refuses whatever path it is given, so a fallback name can't rescue the build and the
  // refusal has to surface as an error.
  b.package_options.write_archive = [](const PackageParts&, const fs::path& t) {
    throw PermissionError("[Errno 13] Permission denied: '" + t.string() + "'");
  };
  auto denied = b.build((dir.path() / "e.docx").string());
  ASSERT_EQ(denied.errors.size(), 1u);
  // rfind with position 0 equals 0 exactly when the text starts with the given prefix. The
  // original system message follows the prefix, and the advice to the user comes on a line of its
  // own.
  EXPECT_EQ(denied.errors[0].rfind("文件写入被拒绝: [Errno 13]", 0), 0u);
  EXPECT_NE(denied.errors[0].find("\n请确保目标目录有写入权限，且文件未被其他程序打开"), std::string::npos);
  // Nothing is left behind: no file in the output folder, no parts held.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_TRUE(detail::BuilderAccess::package(b).parts().empty());
}

TEST(MediaCollection, DeduplicatesAndReportsDeadImages) {
  test::TempDir dir;
  QuestionMediaCache cache;
  // Sharing needs both the bytes and the name to match. q1 and q2 end up with one file, q3 gets a
  // new file because its bytes differ, and q4 gets one because its name differs, which makes the
  // three copied files expected below.
  cache["q1"].set("rId5", {"image1.png", "PNG-A"});
  cache["q2"].set("rId5", {"image1.png", "PNG-A"});  // same bytes and name: shared
  cache["q3"].set("rId5", {"image1.png", "PNG-B"});  // same name, other bytes
  cache["q4"].set("rId5", {"other.png", "PNG-A"});   // same bytes, other name
  // The cache knows q5, but under rId7, while its stem asks for rId9. The cached picture is
  // therefore of no help and isn't copied into the paper either.
  cache["q5"].set("rId7", {"x.png", "X"});
  std::vector<QuestionItem> qs = {
      item("q1", "choice", image_para("甲", "rId5"), image_para("答", "rId5")),
      item("q2", "choice", image_para("乙", "rId5")),
      item("q3", "choice", image_para("丙", "rId5")),
      item("q4", "choice", image_para("丁", "rId5")),
      item("q5", "choice", image_para("戊", "rId9") + image_para("再", "rId9")),
      item("q6", "choice", image_para("己", "rId9") + "<w:p " + kDecl + "><w:object w:progID=\"Equation.3\"/></w:p>"),
  };
  ExamDocumentBuilder b(ExamConfig{}, {}, {}, cache);
  b.add_questions(qs);
  auto r = b.build((dir.path() / "e.docx").string());
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.media_files_copied, 3);
  // Dead ids are counted once per distinct id, whereas warnings are given per place. rId9 is
  // missing twice in q5 and once in q6, which makes one dead id but three picture warnings.
  EXPECT_EQ(r.dead_rids_count, 1);
  // New ids start at rId100, clear of the low ones the document uses for its own parts. Questions
  // that share a file also share its id.
  EXPECT_EQ(detail::BuilderAccess::rid_remapping(b)["q1"].at("rId5"), "rId100");
  EXPECT_EQ(detail::BuilderAccess::rid_remapping(b)["q2"].at("rId5"), "rId100");
  EXPECT_EQ(detail::BuilderAccess::rid_remapping(b)["q3"].at("rId5"), "rId101");
  EXPECT_EQ(detail::BuilderAccess::rid_remapping(b)["q4"].at("rId5"), "rId102");
  // Each missing picture is told of where a reader sees it: the question by
  // its type and stem, the picture by its part and place, and why.
  // The embedded object without a picture is taken out and told last.
  ASSERT_EQ(r.warnings.size(), 4u);
  EXPECT_EQ(r.warnings[0],
            "题目“戊 再”（选择题）的题干中第 1 张图片未能放入试卷：这道题没有记下来源题库，"
            "试题篮中也没有这张图片的副本，已从试卷中移除（图片编号 rId9）");
  EXPECT_NE(r.warnings[1].find("题目“戊 再”（选择题）的题干中第 2 张图片"), std::string::npos) << r.warnings[1];
  EXPECT_NE(r.warnings[2].find("题目“己”（选择题）的题干中第 1 张图片"), std::string::npos) << r.warnings[2];
  EXPECT_EQ(r.warnings[3].rfind("题目“己”（选择题）中的嵌入对象无法放入试卷", 0), 0u) << r.warnings[3];
  auto entries = read_zip(r.output_path);
  EXPECT_EQ(testing::entry(entries, "word/media/image1.png"), "PNG-A");
  // PNG-B arrived under a name already taken by other bytes, so it is stored with _1 added before
  // the extension.
  EXPECT_EQ(testing::entry(entries, "word/media/image1_1.png"), "PNG-B");
  std::string doc = testing::entry(entries, "word/document.xml");
  // Both kinds of old id must be gone: drawings with a dead id are removed, and live ones are
  // rewritten to the new id. An rId5 left in place would point at nothing, or at an unrelated
  // part.
  EXPECT_EQ(doc.find("rId9"), std::string::npos);
  EXPECT_EQ(doc.find("r:embed=\"rId5\""), std::string::npos);
}

// Why a picture is missing, told as a teacher reads it: the bank gone, the
// bank without the question's pictures, the bank and basket without this
// one; the question by its type and the start of its stem, the picture by
// its part and place.
TEST(MediaCollection, AMissingPictureIsToldByQuestionPictureAndReason) {
  test::TempDir dir;
  const std::string bank = (dir.path() / "数学.lqbx").string();
  // The content is no database. It suffices that the file exists, because the reader is replaced
  // in the loop and the bank's presence is what separates the first case from the other two.
  test::write_file(bank, "a bank");
  QuestionMediaCache cache;
  // Gives the question "held" one picture, so that rId3 is found and rId4 isn't. The basket
  // therefore knows this question, unlike the one called "deleted".
  cache["held"].set("rId3", {"a.png", "A"});
  struct Case {
    const char* name;
    QuestionItem item;
    std::string want;
  };
  auto with_bank = [](QuestionItem q, std::string db) {
    q.source_db = std::move(db);
    return q;
  };
  // The stem has 29 characters, more than a warning quotes: the expected text keeps the first 24
  // and ends with an ellipsis.
  const std::string long_stem = "如图，已知正方形的边长为二，求图中阴影部分的面积并写出过程";
  // In the last case the missing picture is called the second of the analysis. Places are counted
  // afresh in each part, so the stem's picture doesn't count, and pictures that were found are
  // included, so rId3 takes place 1 and rId4 place 2.
  const std::vector<Case> cases = {
      {"the bank gone",
       with_bank(item("gone", "填空题", para("看图"), image_para("答", "rId5")), (dir.path() / "旧.lqbx").string()),
       "题目“看图”（填空题）的答案中第 1 张图片未能放入试卷：源题库“旧.lqbx”已不在（已删除或移到了别处），"
       "试题篮中也没有这张图片的副本，已从试卷中移除（图片编号 rId5）"},
      {"the bank without the question's pictures", with_bank(item("deleted", "choice", image_para(long_stem, "rId7")), bank),
       "题目“如图，已知正方形的边长为二，求图中阴影部分的面积…”（选择题）的题干中第 1 张图片未能放入试卷："
       "源题库“数学.lqbx”中已没有这道题的图片（题目可能已从题库删除），试题篮中也没有副本，已从试卷中移除（图片编号 rId7）"},
      {"neither holds this picture",
       with_bank(item("held", "", image_para("", "rId3") , "", image_para("析", "rId3") + image_para("再析", "rId4")), bank),
       "一道没有题干文字的题的解析中第 2 张图片未能放入试卷：源题库“数学.lqbx”和试题篮中都没有这张图片"
       "（录入时可能未能保存），已从试卷中移除（图片编号 rId4）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<QuestionItem> qs = {c.item};
    ExamDocumentBuilder b(ExamConfig{}, {}, {}, cache);
    // Stands for a bank that opens but has no pictures for the question. A new builder for each
    // case keeps warnings from running into each other.
    b.bank_media_reader = [](const std::string&, const std::string&) { return MediaMap{}; };
    b.add_questions(qs);
    auto r = b.build((dir.path() / (std::string(c.item.question_id) + ".docx")).string());
    ASSERT_TRUE(r.success);
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0], c.want);
  }
}

TEST(MediaCollection, AnImageWithoutBytesIsReportedNotWritten) {
  test::TempDir dir;
  QuestionMediaCache cache;
  // The id is found but has no bytes behind it. This counts as a dead picture with a reason of its
  // own, and no zero-length file goes into the archive.
  cache["q1"].set("rId5", {"image1.png", ""});
  std::vector<QuestionItem> qs = {item("q1", "choice", image_para("甲", "rId5"))};
  auto r = generate_exam_paper(qs, (dir.path() / "e.docx").string(), std::nullopt, {}, {}, cache);
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.media_files_copied, 0);
  EXPECT_EQ(r.dead_rids_count, 1);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_NE(r.warnings[0].find("题干中第 1 张图片未能放入试卷：这张图片保存的数据是空的"), std::string::npos)
      << r.warnings[0];
  EXPECT_FALSE(testing::has_entry(read_zip(r.output_path), "word/media/image1.png"));
}

TEST(MediaCollection, SourcesAfterTheCache) {
  test::TempDir dir;
  // An .STL source passes the extension test but has no question_media table.
  std::string basket = (dir.path() / "basket.STL").string();
  test::write_file(basket, "");
  QuestionItem a = item("q1", "choice", image_para("甲", "rId5"));
  a.source_db = basket;
  QuestionItem c = item("q2", "choice", image_para("乙", "rId6") + image_para("丙", "rId7"));
  c.source_db = (dir.path() / "gone.lqbx").string();
  std::vector<QuestionItem> qs = {a, c};
  // No cache is passed, so three pictures are without a copy: rId5, rId6 and rId7. The two
  // external images cover the first two, which leaves rId7, the second picture of q2, as the dead
  // one.
  ExamDocumentBuilder b(ExamConfig{}, {{"media/image2.png", "TWO"}, {"image10.png", "TEN"}});
  std::vector<std::string> bank_reads;
  // Notes which question was looked up and then calls the real reader, so the order of sources is
  // observed without changing it.
  b.bank_media_reader = [&](const std::string& db, const std::string& qid) {
    bank_reads.push_back(qid);
    return read_question_media(db, qid);
  };
  b.add_questions(qs);
  auto r = b.build((dir.path() / "e.docx").string());
  ASSERT_TRUE(r.success);
  EXPECT_EQ(bank_reads, std::vector<std::string>{"q1"});  // the missing bank is not opened
  // Looking for a picture must not create the missing bank as a side effect, as opening a database
  // file can do.
  EXPECT_FALSE(fs::exists(dir.path() / "gone.lqbx"));
  // External images go out in sorted-name order, with their base names.
  EXPECT_EQ(detail::BuilderAccess::media_map(b).find("rId100")->first, "image10.png");
  EXPECT_EQ(detail::BuilderAccess::media_map(b).find("rId101")->first, "image2.png");
  EXPECT_EQ(r.dead_rids_count, 1);
  EXPECT_NE(r.warnings[0].find("题目“乙 丙”（选择题）的题干中第 2 张图片未能放入试卷：源题库“gone.lqbx”已不在"),
            std::string::npos)
      << r.warnings[0];
}

TEST(MediaCollection, SameQuestionIdFromTwoBanksKeepsBothContents) {
  test::TempDir dir;
  QuestionItem a = item("q1", "choice", para("第一库的题"));
  QuestionItem c = item("q1", "choice", para("第二库的题"));
  // The two items share question_id and differ in id. Content stored under question_id alone would
  // lose one of the two stems.
  c.id = "b-other";
  std::vector<QuestionItem> qs = {a, c};
  auto r = generate_exam_paper(qs, (dir.path() / "e.docx").string());
  ASSERT_TRUE(r.success);
  auto texts = body_texts(r.output_path);
  EXPECT_TRUE(contains(texts, "1． 第一库的题"));
  EXPECT_TRUE(contains(texts, "2． 第二库的题"));
}

TEST(Layout, HeadingsNumbersAndScores) {
  test::TempDir dir;
  ExamConfig cfg;
  cfg.title = "期末考试";
  cfg.subtitle = "高一数学";
  cfg.description = "满分 100 分";
  // The kind of number carries through to the heading: 2 questions at 5 print a total of 10, while
  // 4 at 2.5 print 10.0.
  cfg.scores = {{"choice", 5}, {"fill", 2.5}};
  // e3 gets no score from either table. Its line then shows none, and the essay heading gives the
  // total of 22 without a score per question, because the questions don't share one.
  cfg.per_question_scores = {{"e1", 10}, {"e2", 12}};
  // With answers, analyses and answer space switched off, the body holds just the front matter,
  // headings and stems, so the expected list can be complete.
  cfg.include_answer = false;
  cfg.include_analysis = false;
  cfg.reserve_answer_space = false;
  std::vector<QuestionItem> qs = {
      item("c1", "choice", para("12．选一")),  item("f1", "fill", para("填一")),   item("c2", "choice", para("选二")),
      item("f2", "fill", para("填二")),        item("f3", "fill", para("填三")),   item("f4", "fill", para("填四")),
      item("e1", "essay", para("答一")),       item("e2", "essay", para("答二")),  item("e3", "essay", para("答三")),
      item("u1", "", para("未分类")),          item("u2", "unknown", para("未知")), item("x1", "选择题", para("中文键")),
  };
  auto r = generate_exam_paper(qs, (dir.path() / "e.docx").string(), cfg);
  ASSERT_TRUE(r.success);
  auto t = body_texts(r.output_path);
  // Numbers restart under each heading. The empty type and "unknown" fall into one group, while
  // the Chinese key 选择题 forms a group apart from "choice" even though it prints the same name and
  // finds the score stored under "choice". The source number 12 of c1 is replaced by 1.
  std::vector<std::string> expected = {
      "期末考试", "高一数学", "满分 100 分", "",
      "一．选择题（本大题共2小题，每小题5分，共10分）", "1．（5分） 选一", "2．（5分） 选二",
      "二．填空题（本大题共4小题，每小题2.5分，共10.0分）", "1．（2.5分） 填一", "2．（2.5分） 填二",
      "3．（2.5分） 填三", "4．（2.5分） 填四",
      "三．简答题（本大题共3小题，共22分）", "1．（10分） 答一", "2．（12分） 答二", "3． 答三",
      "四．未知题型（共2题）", "1． 未分类", "2． 未知",
      "五．选择题（本大题共1小题，每小题5分，共5分）", "1．（5分） 中文键", ""};
  EXPECT_EQ(t, expected);
  auto doc = parse_xml(testing::entry(read_zip(r.output_path), "word/document.xml"));
  const Element& body = *doc->children[0];
  EXPECT_EQ(body.children[0]->children[0]->children.back()->get_or(W + "val"), "center");  // title jc after pStyle
  EXPECT_EQ(body.children[1]->children[0]->local_name(), "pPr");                           // subtitle centred
  const Element& desc_rpr = *body.children[2]->children[0]->children[0];
  EXPECT_EQ(desc_rpr.children.back()->get_or(W + "val"), "808080");
  const Element& last = *body.children.back();
  // Section properties have to come last in the body. With no answers at the end there is one
  // section, so the second footer isn't written.
  EXPECT_EQ(last.local_name(), "sectPr");
  EXPECT_EQ(last.children[0]->get_or(R + "id"), "rId6");
  EXPECT_FALSE(testing::has_entry(read_zip(r.output_path), "word/footer2.xml"));
}

// The paper prints its own number in front of each stem: the source's
// question number goes, a number that begins the stem's own text stays.
TEST(Layout, PaperNumbersReplaceOnlyTheSourcesQuestionNumbers) {
  test::TempDir dir;
  const std::string w = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
  struct Stem {
    std::string fragment;
    std::string printed;
  };
  // The first five stems begin with a number that belongs to their text and keep it; the last four
  // begin with a question number and lose it. The printed number is the row's position, so a row
  // inserted in the middle means renumbering those after it.
  const std::vector<Stem> stems = {
      {para("10 以内的质数有几个"), "1． 10 以内的质数有几个"},
      // The count in a run of its own, as bold type or a formula run leaves it.
      {"<w:p " + w + "><w:r><w:rPr><w:b/></w:rPr><w:t>10</w:t></w:r><w:r><w:t xml:space=\"preserve\"> 以内的质数</w:t>"
       "</w:r></w:p>", "2． 10 以内的质数"},
      {para("2023 年某市的人口是多少"), "3． 2023 年某市的人口是多少"},
      {para("5 cm 长的线段"), "4． 5 cm 长的线段"},
      {para("3.5 千克苹果"), "5． 3.5 千克苹果"},
      {para("12．下列说法正确的是"), "6． 下列说法正确的是"},
      {para("7） 计算"), "7． 计算"},
      {para("第8题 化简"), "8． 化简"},
      {"<w:p " + w + "><w:r><w:t>9</w:t></w:r><w:r><w:t>、求值</w:t></w:r></w:p>", "9． 求值"},
  };
  std::vector<QuestionItem> qs;
  for (size_t i = 0; i < stems.size(); ++i) qs.push_back(item("s" + std::to_string(i), "fill", stems[i].fragment));
  ExamConfig cfg;
  // Numbering runs through the whole paper here, which lets the n-th stem expect the number n.
  cfg.numbering_mode = "continuous";
  cfg.include_answer = false;
  cfg.include_analysis = false;
  cfg.reserve_answer_space = false;
  auto r = generate_exam_paper(qs, (dir.path() / "e.docx").string(), cfg);
  ASSERT_TRUE(r.success);
  auto texts = body_texts(r.output_path);
  for (const Stem& s : stems) EXPECT_TRUE(contains(texts, s.printed)) << s.printed;
}

TEST(Layout, ContinuousNumberingAndTableStem) {
  test::TempDir dir;
  ExamConfig cfg;
  cfg.numbering_mode = "continuous";
  cfg.answer_position = "after";
  cfg.analysis_position = "after";
  // A table can't take the number into its own text the way a paragraph can, so this stem makes
  // the builder print the number in a paragraph before it.
  std::string tbl = "<w:tbl xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:tr><w:tc>"
                    "<w:p><w:r><w:t>表</w:t></w:r></w:p></w:tc></w:tr></w:tbl>";
  std::vector<QuestionItem> qs = {item("a", "choice", para("甲"), para("A"), para("解甲")),
                                  item("b", "fill", tbl),
                                  item("c", "choice", para("【答案】只有标签"), para("C")),
                                  item("d", "essay", para("丁"))};
  auto r = generate_exam_paper(qs, (dir.path() / "e.docx").string(), cfg);
  ASSERT_TRUE(r.success);
  auto t = body_texts(r.output_path);
  // No type headings appear in continuous mode, and a blank follows each question. The third stem
  // consists of a metadata tag, so nothing of it is printed, not even its number, yet its answer
  // is and the number 3 is used up: the next question is 4. The last empty string is the section
  // properties.
  std::vector<std::string> expected = {"", "1． 甲", "【答案】A", "【解析】解甲", "", "2．", "表", "",
                                       "【答案】C", "", "4． 丁", "", ""};
  EXPECT_EQ(t, expected);
}

TEST(Layout, EndSections) {
  struct Case {
    bool answer_end, analysis_end;
    const char* title;
    const char* footer;
    std::vector<std::string> end_texts;
  };
  // A group with nothing to show gets no heading, and the numerals close up: the essay group is 二
  // here although it comes third in the paper. Labels appear wherever answers are printed; in a
  // section of analyses alone the title says enough, and the lines read "1． 解一".
  const Case cases[] = {
      {true, true, "答案与解析", "答案", {"一．选择题", "1．【答案】A", "【解析】解一", "2．【答案】B", "二．简答题", "【解析】解三"}},
      {true, false, "参考答案", "答案", {"一．选择题", "1．【答案】A", "2．【答案】B"}},
      {false, true, "详细解析", "解析", {"一．选择题", "1． 解一", "二．简答题", "1． 解三"}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    ExamConfig cfg;
    cfg.reserve_answer_space = false;
    // A part that isn't meant for the end is also switched off below, so "after" adds nothing
    // between the questions.
    cfg.answer_position = c.answer_end ? "end" : "after";
    cfg.analysis_position = c.analysis_end ? "end" : "after";
    cfg.include_answer = c.answer_end;
    cfg.include_analysis = c.analysis_end;
    std::vector<QuestionItem> qs = {item("a", "choice", para("甲"), para("A"), para("解一")),
                                    item("b", "choice", para("乙"), para("B")), item("c", "fill", para("丙")),
                                    item("d", "essay", para("丁"), "", para("解三"))};
    auto r = generate_exam_paper(qs, (dir.path() / "e.docx").string(), cfg);
    ASSERT_TRUE(r.success);
    auto t = body_texts(r.output_path);
    auto it = std::find(t.begin(), t.end(), c.title);
    ASSERT_NE(it, t.end()) << c.title;
    // Starts behind the section's title, so the comparison covers all that follows it and an extra
    // paragraph would be noticed.
    std::vector<std::string> end(it + 1, t.end() - 1);  // the last child is the section properties
    EXPECT_EQ(end, c.end_texts) << c.title;
    auto entries = read_zip(r.output_path);
    // The end section has a footer part of its own, whose page number text begins with the
    // section's short name. The rId7 relationship is what ties that part to the document.
    EXPECT_NE(testing::entry(entries, "word/footer2.xml").find(std::string(c.footer) + "第 "), std::string::npos);
    EXPECT_NE(testing::entry(entries, "word/_rels/document.xml.rels").find("Id=\"rId7\""), std::string::npos);
  }
}

TEST(Layout, PositionTextsOtherThanAfterAndEndPlaceNothing) {
  test::TempDir dir;
  ExamConfig cfg;
  cfg.answer_position = "题后";
  cfg.analysis_position = "题后";
  // Answer and analysis share the marker 秘密, so a single search shows that neither was placed. The
  // unknown position text doesn't make the build fail.
  std::vector<QuestionItem> qs = {item("a", "choice", para("甲"), para("秘密答案"), para("秘密解析"))};
  auto r = generate_exam_paper(qs, (dir.path() / "e.docx").string(), cfg);
  ASSERT_TRUE(r.success);
  for (const auto& s : body_texts(r.output_path)) EXPECT_EQ(s.find("秘密"), std::string::npos) << s;
}

TEST(Template, StylesAndThemeFromATemplate) {
  test::TempDir dir;
  ExamConfig cfg;
  cfg.template_path = testing::fixture("template.docx");
  std::vector<QuestionItem> qs = {item("a", "choice", para("甲"))};
  auto r = generate_exam_paper(qs, (dir.path() / "e.docx").string(), cfg);
  ASSERT_TRUE(r.success);
  auto tpl = read_zip(cfg.template_path);
  auto out = read_zip(r.output_path);
  // Styles and theme are taken over byte for byte, not merged with the built-in ones.
  EXPECT_EQ(testing::entry(out, "word/styles.xml"), testing::entry(tpl, "word/styles.xml"));
  EXPECT_EQ(testing::entry(out, "word/theme/theme1.xml"), testing::entry(tpl, "word/theme/theme1.xml"));
  // Copying the theme isn't enough: a part also needs its entry in the content types and a
  // relationship from the document, or a reader won't connect it with the paper.
  EXPECT_NE(testing::entry(out, "[Content_Types].xml").find("/word/theme/theme1.xml"), std::string::npos);
  EXPECT_NE(testing::entry(out, "word/_rels/document.xml.rels").find("Target=\"theme/theme1.xml\""),
            std::string::npos);

  // A file that isn't a zip, a folder and a missing path are all survivable. The paper is still
  // built, with the built-in styles, recognised here by Heading2, and without a theme.
  for (const std::string& bad : {testing::fixture("not_a_zip.docx"), dir.path().string(), std::string("/nonexistent.docx")}) {
    ExamConfig c2;
    c2.template_path = bad;
    std::vector<QuestionItem> q2 = {item("a", "choice", para("甲"))};
    auto r2 = generate_exam_paper(q2, (dir.path() / "f.docx").string(), c2);
    ASSERT_TRUE(r2.success) << bad;
    auto e2 = read_zip(r2.output_path);
    EXPECT_FALSE(testing::has_entry(e2, "word/theme/theme1.xml"));
    EXPECT_NE(testing::entry(e2, "word/styles.xml").find("Heading2"), std::string::npos);
  }
}

}  // namespace
}  // namespace larkspan::word_gen
