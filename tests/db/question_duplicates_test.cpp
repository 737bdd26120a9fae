// The duplicate test of imports: equal text hash, and then the same formulas
// and pictures.
#include "larkspan/db/question_duplicates.h"

#include <gtest/gtest.h>

#include "larkspan/db/bank_schema.h"
#include "larkspan/db/media.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

namespace fs = std::filesystem;

const std::string kM = "http://schemas.openxmlformats.org/officeDocument/2006/math";

// The formula goes in as raw markup beside the text run. An empty picture_rid leaves the drawing
// out, so text-only stems carry no picture reference.
std::string para(const std::string& text, const std::string& formula = "", const std::string& picture_rid = "") {
  std::string p = "<w:p><w:r><w:t>" + text + "</w:t></w:r>" + formula;
  if (!picture_rid.empty()) p += "<w:r><w:drawing><a:blip r:embed=\"" + picture_rid + "\" /></w:drawing></w:r>";
  return p + "</w:p>";
}
// This formula and the next hold the same text runs, x and 2; only the element that places the 2
// tells them apart.
const std::string kSup = "<m:oMath><m:sSup><m:e><m:r><m:t>x</m:t></m:r></m:e><m:sup><m:r><m:t>2</m:t></m:r></m:sup></m:sSup></m:oMath>";
const std::string kSub = "<m:oMath><m:sSub><m:e><m:r><m:t>x</m:t></m:r></m:e><m:sub><m:r><m:t>2</m:t></m:r></m:sub></m:sSub></m:oMath>";
// (x)²: the text and its positions of x², another formula.
const std::string kSupOfParen =
    "<m:oMath><m:sSup><m:e><m:d><m:e><m:r><m:t>x</m:t></m:r></m:e></m:d></m:e><m:sup><m:r><m:t>2</m:t></m:r></m:sup>"
    "</m:sSup></m:oMath>";
// x² again, typed in another font and size.
const std::string kSupStyled =
    "<m:oMath><m:sSup><m:sSupPr><m:ctrlPr><w:rPr><w:rFonts w:ascii=\"Cambria Math\" /></w:rPr></m:ctrlPr></m:sSupPr>"
    "<m:e><m:r><m:rPr><m:sty m:val=\"i\" /></m:rPr><w:rPr><w:sz w:val=\"28\" /></w:rPr><m:t>x</m:t></m:r></m:e>"
    "<m:sup><m:r><w:rPr><w:sz w:val=\"28\" /></w:rPr><m:t>2</m:t></m:r></m:sup></m:sSup></m:oMath>";

// The returned function owns a copy of the map, so it stays valid after the argument is gone. An
// unknown id gives nullopt, meaning that the bytes are not known, which is different from a
// picture with empty bytes.
ImageLookup images(std::map<std::string, std::string> by_rid) {
  return [by_rid](const std::string& rid) -> std::optional<std::string> {
    auto it = by_rid.find(rid);
    if (it == by_rid.end()) return std::nullopt;
    return it->second;
  };
}

// The hash is the coarse test and the marks are the fine one. The first checks show which formulas
// the hash cannot separate, and the table then compares marks alone, without a bank or a hash.
TEST(QuestionDuplicates, FormulasAndPicturesTellEqualHashesApart) {
  const std::string sup = para("化简", kSup), sub = para("化简", kSub), styled = para("化简", kSupStyled);
  // The text hash reads the formula text and what sits above or below the
  // line: x² and x₂ differ, x² in another font and (x)² hash alike.
  EXPECT_NE(question_text_hash(sup, "", ""), question_text_hash(sub, "", ""));
  EXPECT_EQ(question_text_hash(sup, "", ""), question_text_hash(styled, "", ""));
  EXPECT_EQ(question_text_hash(sup, "", ""), question_text_hash(para("化简", kSupOfParen), "", ""));
  struct Case {
    const char* what;
    ContentMarks a, b;
    bool same;
  };
  // Marks are built from stem, answer, analysis and picture lookup. Formulas are compared across
  // the three parts together, so moving one from the answer to the analysis changes nothing.
  // Pictures are compared by their bytes, not their id: "red" against "blue" under rId5 differs,
  // but "red" against an empty lookup counts as the same, since missing bytes cannot prove a
  // difference.
  const Case cases[] = {
      {"x² and x₂", content_marks(sup, "", "", {}), content_marks(sub, "", "", {}), false},
      {"x² and (x)²", content_marks(sup, "", "", {}), content_marks(para("化简", kSupOfParen), "", "", {}), false},
      {"the same formula in another font and size", content_marks(sup, "", "", {}), content_marks(styled, "", "", {}),
       true},
      {"a formula moved from the answer to the analysis", content_marks(para("a"), sup, "", {}),
       content_marks(para("a"), "", sup, {}), true},
      {"the formula of the answer differs", content_marks(para("a"), para("答", kSup), "", {}),
       content_marks(para("a"), para("答", kSub), "", {}), false},
      {"the same picture bytes", content_marks(para("如图", "", "rId5"), "", "", images({{"rId5", "red"}})),
       content_marks(para("如图", "", "rId5"), "", "", images({{"rId5", "red"}})), true},
      {"another picture under the same id", content_marks(para("如图", "", "rId5"), "", "", images({{"rId5", "red"}})),
       content_marks(para("如图", "", "rId5"), "", "", images({{"rId5", "blue"}})), false},
      {"one side without the picture's bytes", content_marks(para("如图", "", "rId5"), "", "", images({{"rId5", "red"}})),
       content_marks(para("如图", "", "rId5"), "", "", {}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.same_as(c.b), c.same) << c.what;
}

TEST(QuestionDuplicates, BankLookupComparesOnlyOnAHashMatch) {
  test::TempDir dir;
  const fs::path path = dir.path() / "b.lqbx";
  create_question_db(path);
  Bank bank(path);
  // A reference into bank, which must therefore outlive the lookups below.
  Connection& conn = bank.conn();
  const std::string sup = para("化简", kSup, "rId5");
  const std::string hash = question_text_hash(sup, "", "");
  NewQuestion q;
  q.content_opc = sup;
  // The lookups below search by question_text_hash, so the row has to be stored under that same
  // recipe.
  q.hash_value = hash;
  std::string id = add_question(bank, q)["id"].get<std::string>();
  // Stores the bytes behind rId5, which the lookup compares with those the caller supplies.
  add_question_media_batch(bank, id, {{"rId5", "image1.png", "red"}});

  EXPECT_TRUE(hash_taken(conn, hash));
  EXPECT_FALSE(hash_taken(conn, question_text_hash(para("别的"), "", "")));
  // Equal bytes match, unknown bytes match as well, and the "blue" bytes two lines down rule the
  // stored question out.
  EXPECT_EQ(find_same_question(conn, hash, content_marks(sup, "", "", images({{"rId5", "red"}}))), id);
  EXPECT_EQ(find_same_question(conn, hash, content_marks(sup, "", "", {})), id);
  EXPECT_EQ(find_same_question(conn, hash, content_marks(sup, "", "", images({{"rId5", "blue"}}))), std::nullopt);
  const std::string sub = para("化简", kSupOfParen, "rId5");
  // Makes sure that the next lookup fails because of the marks and not because the hash was never
  // found.
  ASSERT_EQ(question_text_hash(sub, "", ""), hash);
  EXPECT_EQ(find_same_question(conn, hash, content_marks(sub, "", "", {})), std::nullopt);

  // The differing question may be stored under the same hash, only when the
  // caller says it compared them; both are then found by their own marks.
  NewQuestion other;
  other.content_opc = sub;
  other.hash_value = hash;
  // Without shares_hash a second row under a taken hash is refused, even though its formula
  // differs.
  EXPECT_THROW(add_question(bank, other), IntegrityError);
  other.shares_hash = true;
  std::string other_id = add_question(bank, other)["id"].get<std::string>();
  // Two rows now share the hash and no picture bytes are supplied, so the formula alone has to
  // pick the right one.
  EXPECT_EQ(find_same_question(conn, hash, content_marks(sub, "", "", {})), other_id);
  EXPECT_EQ(find_same_question(conn, hash, content_marks(sup, "", "", {})), id);
  // This lookup takes the stem fragment itself instead of marks and must pass over the first
  // question, which has the same hash.
  EXPECT_EQ(find_same_stem(conn, hash, sub), other_id);
}

}  // namespace
}  // namespace larkspan::db
