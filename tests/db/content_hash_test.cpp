#include "larkspan/db/content_hash.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "larkspan/db/bank_migrations.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/hash_upgrade.h"
#include "larkspan/db/question_duplicates.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

std::string para(const std::string& inner) { return "<w:p>" + inner + "</w:p>"; }
std::string run(const std::string& text, const std::string& props = "") {
  return "<w:r>" + (props.empty() ? "" : "<w:rPr>" + props + "</w:rPr>") + "<w:t>" + text + "</w:t></w:r>";
}
std::string math(const std::string& inner) { return "<m:oMath>" + inner + "</m:oMath>"; }
std::string mr(const std::string& text) { return "<m:r><m:t>" + text + "</m:t></m:r>"; }

// Fragments in one group read alike to a reader and hash alike; every
// group differs from every other.
TEST(ContentHash, KeepsWhatSitsAboveOrBelowTheLine) {
  const std::string sup = "<w:vertAlign w:val=\"superscript\"/>";
  const std::string sub = "<w:vertAlign w:val=\"subscript\"/>";
  const std::vector<std::pair<const char*, std::vector<std::string>>> groups = {
      {"x2 on the line",
       {para(run("化简 x2")), para(run("化简 x") + run("2", "<w:vertAlign w:val=\"baseline\"/>")),
        // the paragraph mark's properties and a tracked change's former ones
        "<w:p><w:pPr><w:rPr>" + sup + "</w:rPr></w:pPr>" + run("化简 x2") + "</w:p>",
        para(run("化简 x") + run("2", "<w:rPrChange w:id=\"1\"><w:rPr>" + sup + "</w:rPr></w:rPrChange>")),
        para(run("化简 x") + run("2", "<w:position w:val=\"0\"/>")),
        // a baseline alignment puts a raised run back on the line
        para(run("化简 x") + run("2", "<w:position w:val=\"8\"/><w:vertAlign w:val=\"baseline\"/>")),
        para(run("化简 ") + math(mr("x2")))}},
      {"x squared",
       {para(run("化简 x²")), para(run("化简 x&#178;")), para(run("化简 x") + run("2", "<w:b/>" + sup)),
        para(run("化简 x") + run("2", "<w:vertAlign w:val='superscript'/>")),
        // raised by a distance, as LibreOffice writes a raised run
        para(run("化简 x") + run("2", "<w:position w:val=\"8\"/>")),
        para(run("化简 ") + math("<m:sSup><m:e>" + mr("x") + "</m:e><m:sup>" + mr("2") + "</m:sup></m:sSup>"))}},
      {"x sub 2",
       {para(run("化简 x₂")), para(run("化简 x") + run("2", sub)), para(run("化简 x") + run("2", "<w:position w:val=\"-6\"/>")),
        para(run("化简 ") + math("<m:sSub><m:sSubPr><m:ctrlPr/></m:sSubPr><m:e>" + mr("x") + "</m:e><m:sub>" + mr("2") +
                                  "</m:sub></m:sSub>"))}},
      {"x sub 2 squared",
       {para(run("化简 ") + math("<m:sSubSup><m:e>" + mr("x") + "</m:e><m:sub>" + mr("2") + "</m:sub><m:sup>" + mr("2") +
                                  "</m:sup></m:sSubSup>")),
        para(run("化简 x₂²")), para(run("化简 x₂") + run("2", sup))}},
      {"one over two", {para(math("<m:f><m:num>" + mr("1") + "</m:num><m:den>" + mr("2") + "</m:den></m:f>"))}},
      {"twelve", {para(math(mr("12")))}},
      {"sum with limits",
       {para(math("<m:nary><m:naryPr><m:chr m:val=\"∑\"/></m:naryPr><m:sub>" + mr("i=1") + "</m:sub><m:sup>" + mr("n") +
                  "</m:sup><m:e>" + mr("i") + "</m:e></m:nary>"))}},
      {"sum on the line", {para(math(mr("i=1ni")))}},
      {"limit below",
       {para(math("<m:limLow><m:e>" + mr("lim") + "</m:e><m:lim>" + mr("x→0") + "</m:lim></m:limLow>" + mr("f")))}},
      {"limit above", {para(math("<m:limUpp><m:e>" + mr("lim") + "</m:e><m:lim>" + mr("x→0") + "</m:lim></m:limUpp>" + mr("f")))}},
      {"cube root", {para(math("<m:rad><m:deg>" + mr("3") + "</m:deg><m:e>" + mr("x") + "</m:e></m:rad>"))}},
      {"3x", {para(math(mr("3x")))}},
      // A character the marks are written with stays text.
      {"control character", {para(run("化简 x&#1;^&#2;2"))}},
      // A symbol is its character, as Word writes it (w:sym) and as
      // LibreOffice does (the private-use code in a run of the font).
      {"3 times 4",
       {para(run("计算 3×4")), para(run("计算 3") + "<w:r><w:sym w:font=\"Symbol\" w:char=\"F0B4\"/></w:r>" + run("4")),
        para(run("计算 3") + "<w:r><w:sym w:char='f0b4' w:font='Symbol'></w:sym></w:r>" + run("4")),
        para(run("计算 3") + run("\uF0B4", "<w:rFonts w:ascii=\"Symbol\" w:hAnsi=\"Symbol\"/>") + run("4"))}},
      {"34", {para(run("计算 34")), para(run("计算 3") + run("4"))}},
      {"34 with an unknown private character", {para(run("计算 3") + run("\uF0B4") + run("4"))}},
      {"tick", {para(run("判断✓")), para(run("判断") + "<w:r><w:sym w:font=\"Wingdings\" w:char=\"F0FC\"/></w:r>")}},
      // Alternative content reads one branch: the text of a text box once.
      {"text box once",
       {para(run("读 框内文字")),
        para(run("读 ") + "<w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing><w:txbxContent><w:p>" +
             run("框内文字") + "</w:p></w:txbxContent></w:drawing></mc:Choice><mc:Fallback><w:pict><w:txbxContent><w:p>" +
             run("框内文字") + "</w:p></w:txbxContent></w:pict></mc:Fallback></mc:AlternateContent></w:r>")}},
      {"text box twice", {para(run("读 框内文字框内文字"))}},
      {"fallback of a choice no reader knows",
       {para(run("读图：柱状图")),
        para(run("读图：") + "<w:r><mc:AlternateContent><mc:Choice Requires=\"cx1\">" + run("新式图表") +
             "</mc:Choice><mc:Fallback>" + run("柱状图") + "</mc:Fallback></mc:AlternateContent></w:r>")}},
  };
  std::map<std::string, std::string> seen;  // hash -> group
  for (const auto& [name, fragments] : groups) {
    const std::string first = compute_hash(fragments.front());
    for (const std::string& f : fragments) EXPECT_EQ(compute_hash(f), first) << name << ": " << f;
    auto [it, fresh] = seen.emplace(first, name);
    EXPECT_TRUE(fresh) << name << " hashes like " << it->second;
  }
}

// The second form read raised runs on the line, left symbols out and read
// both branches of alternative content: it is kept where it differs.
TEST(ContentHash, SecondFormIsKeptWhereItDiffers) {
  const std::string raised = para(run("化简 x") + run("2", "<w:position w:val=\"8\"/>"));
  const std::string sym = para(run("计算 3") + "<w:r><w:sym w:font=\"Symbol\" w:char=\"F0B4\"/></w:r>" + run("4"));
  const std::string plain = para(run("计算 34"));
  const std::string superscript = para(run("化简 x") + run("2", "<w:vertAlign w:val=\"superscript\"/>"));
  struct Case {
    std::string fragment;
    std::optional<std::string> previous;
  };
  const Case cases[] = {
      {raised, compute_hash(para(run("化简 x2")))},
      {sym, compute_hash(plain)},
      {plain, std::nullopt},
      {superscript, std::nullopt},  // the second form read it as the current one does
  };
  for (const Case& c : cases) {
    ContentHashForms forms = content_hash_forms(c.fragment);
    EXPECT_EQ(forms.previous, c.previous) << c.fragment;
    for (const std::string& e : forms.earlier()) EXPECT_NE(e, forms.current) << c.fragment;
  }
  EXPECT_EQ(content_hash_forms(raised).earlier(), std::vector<std::string>{compute_hash(para(run("化简 x2")))});
}

TEST(ContentHash, FirstFormIsKeptForWhatIsOnTheLine) {
  // Text on the line has one form: the hash of the first one.
  const std::string plain = para(run("化简 x2"));
  EXPECT_FALSE(content_hash_forms(plain).flat);
  EXPECT_EQ(detail::flat_content_hash(plain), compute_hash(plain));
  // Positioned text: the first form is the one that read it on the line.
  for (const std::string& f : {para(run("化简 x²")), para(run("化简 x₂")), para(run("化简 x") + run("2", "<w:vertAlign w:val=\"subscript\"/>"))}) {
    ContentHashForms forms = content_hash_forms(f);
    ASSERT_TRUE(forms.flat) << f;
    EXPECT_EQ(*forms.flat, compute_hash(plain)) << f;
    EXPECT_NE(forms.current, compute_hash(plain)) << f;
  }
  // Broken markup still hashes.
  EXPECT_EQ(compute_hash("<w:r><w:rPr><w:vertAlign w:val=\"superscript\"<w:t>2</w:t><!-- <m:sup>"),
            compute_hash("<w:r><w:rPr><w:vertAlign w:val=\"superscript\"<w:t>2</w:t><!-- <m:sup>"));
}

// A bank written before hashes kept positions: its rows hold the first form.
class OldHashesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bank_ = dir_.path() / "old.lqbx";
    create_question_db(bank_);
  }
  void insert_old(const std::string& id, const std::string& hash, const std::string& stem,
                  const std::string& answer = "") {
    Connection c = detail::connect_wal(bank_);
    c.execute(
        "INSERT INTO questions (id, hash, content_opc, answer_opc, created_at, updated_at) VALUES (?, ?, ?, ?, 't', 't')",
        {id, hash, stem, answer.empty() ? Value() : Value(answer)});
    c.execute("DROP TABLE IF EXISTS bank_upgrades");
    c.commit();
  }
  std::string hash_of(const std::string& id) {
    Connection c = detail::connect_wal(bank_);
    return c.query_value("SELECT hash FROM questions WHERE id = ?", {id})->as_text();
  }
  test::TempDir dir_;
  std::filesystem::path bank_;
};

TEST_F(OldHashesTest, UpgradeRenewsHashesOfTheStoreRecipesAndKeepsOthers) {
  const std::string squared = para(run("化简 x²"));
  const std::string answer = para(run("x²"));
  const std::string raw = "raw-word-import-hash";
  insert_old("created", detail::flat_content_hash(squared), squared);
  insert_old("batch", detail::flat_content_hash(para(run("求 y₂")) + answer), para(run("求 y₂")), answer);
  insert_old("word", raw, para(run("另 a²")));
  insert_old("plain", compute_hash(para(run("1+1"))), para(run("1+1")));

  // The create path meets the old rows as they read now, whether or not
  // the background has renewed them yet: x₂ is another question, x² the
  // same. The first write hands the bank to the background, which renews them.
  NewQuestion sub;
  sub.content_opc = para(run("化简 x₂"));
  EXPECT_NO_THROW(add_question(bank_, sub));
  ASSERT_TRUE(detail::wait_search_fill_idle(std::chrono::seconds(120)));
  EXPECT_EQ(hash_of("created"), compute_hash(squared));
  EXPECT_EQ(hash_of("batch"), compute_hash(para(run("求 y₂")) + answer));
  EXPECT_EQ(hash_of("word"), raw);
  EXPECT_EQ(hash_of("plain"), compute_hash(para(run("1+1"))));
  NewQuestion again;
  again.content_opc = squared;
  EXPECT_THROW(add_question(bank_, again), IntegrityError);
  EXPECT_TRUE(check_hash_exists(bank_, squared));

}

// Until the background has renewed a row, the duplicate tests meet it by
// what its content reads now, under whichever form its hash was made.
TEST_F(OldHashesTest, PendingUpgradeMeetsRowsAsTheyReadNow) {
  const std::string times = para(run("计算 3") + "<w:r><w:sym w:font=\"Symbol\" w:char=\"F0B4\"/></w:r>" + run("4"));
  const std::string plain = para(run("计算 34"));
  const std::string raised = para(run("化简 x") + run("2", "<w:position w:val=\"8\"/>"));
  // Hashes of the second form: the symbol left out, the raised run on the line.
  insert_old("times", compute_hash(plain), times);
  insert_old("raised", compute_hash(para(run("化简 x2"))), raised);
  Connection c = detail::connect_wal(bank_);  // no upgrade, nothing scheduled
  ASSERT_TRUE(detail::hash_upgrade_pending(c));
  struct Case {
    std::string fragment;
    std::optional<std::string> same;
  };
  const Case cases[] = {
      {times, "times"},
      {plain, std::nullopt},  // "times" holds its hash, but reads 3×4
      {raised, "raised"},
      {para(run("化简 x2")), std::nullopt},
      {para(run("化简 x") + run("2", "<w:vertAlign w:val=\"superscript\"/>")), "raised"},
  };
  for (const Case& k : cases) {
    const std::string hash = compute_hash(k.fragment);
    EXPECT_EQ(find_same_stem(c, hash, k.fragment), k.same) << k.fragment;
    EXPECT_EQ(hash_taken(c, hash, k.fragment), k.same.has_value()) << k.fragment;
    EXPECT_EQ(check_hash_exists(bank_, k.fragment, "", &c), k.same.has_value()) << k.fragment;
  }

  // The upgrade a step at a time: how far it got is kept between steps.
  std::atomic<bool> stop{false};
  detail::SearchFillTiming one;
  one.rows = 1;
  detail::HashUpgradeStep step = detail::hash_upgrade_step(c, one, stop);
  EXPECT_EQ(step.state, detail::HashUpgradeStep::State::more);
  EXPECT_TRUE(c.query_one("SELECT 1 FROM bank_upgrade_progress"));
  EXPECT_TRUE(detail::hash_upgrade_pending(c));
  int steps = 1;
  while (step.state != detail::HashUpgradeStep::State::idle && steps < 10) {
    step = detail::hash_upgrade_step(c, one, stop);
    ++steps;
  }
  EXPECT_TRUE(step.finished);
  EXPECT_FALSE(detail::hash_upgrade_pending(c));
  EXPECT_EQ(hash_of("times"), compute_hash(times));
  EXPECT_EQ(hash_of("raised"), compute_hash(raised));
  EXPECT_FALSE(c.query_one("SELECT 1 FROM bank_upgrade_progress"));
  EXPECT_EQ(c.query_value("SELECT count(*) FROM bank_upgrades")->as_int(), 2);
  // Done: plain lookups again, and "34" is no longer taken.
  EXPECT_FALSE(hash_taken(c, compute_hash(plain), plain));
  EXPECT_EQ(find_same_stem(c, compute_hash(times), times), "times");
}

// A new bank is born up to date: nothing is left for the background.
TEST_F(OldHashesTest, NewBankIsNotedUpToDate) {
  const auto fresh = dir_.path() / "fresh.lqbx";
  create_question_db(fresh);
  NewQuestion q;
  q.content_opc = para(run("化简 x²"));
  add_question(fresh, q);
  Connection c = detail::connect_wal(fresh);
  EXPECT_FALSE(detail::hash_upgrade_pending(c));
}

TEST_F(OldHashesTest, UpgradeOfABankThatRefusesRepeatedHashesLosesNoRow) {
  // The table as the first schema wrote it: hash UNIQUE. An old row whose
  // new hash is already taken keeps its old value.
  {
    Connection c = detail::connect_wal(bank_);
    c.executescript(
        "DROP TABLE questions;"
        "CREATE TABLE questions (id TEXT PRIMARY KEY, hash TEXT UNIQUE NOT NULL, content_html TEXT, content_opc TEXT, "
        "answer TEXT, answer_opc TEXT, analysis TEXT, analysis_opc TEXT, question_type TEXT, difficulty TEXT, "
        "chapter TEXT, knowledge_point TEXT, knowledge_point_ids TEXT, custom_tags TEXT, created_at TEXT NOT NULL, "
        "updated_at TEXT NOT NULL);");
    if (c.in_transaction()) c.commit();
  }
  const std::string squared = para(run("化简 x²"));
  insert_old("old", detail::flat_content_hash(squared), squared);
  insert_old("new", compute_hash(squared), para(run("化简 x") + run("2", "<w:vertAlign w:val=\"superscript\"/>")));
  // The hash upgrade alone, on a bank that still refuses a repeated hash.
  Connection c = detail::connect_wal(bank_);
  detail::migrate_positioned_hashes(c);
  EXPECT_EQ(c.query_value("SELECT count(*) FROM questions")->as_int(), 2);
  EXPECT_EQ(c.query_value("SELECT hash FROM questions WHERE id = 'old'")->as_text(), detail::flat_content_hash(squared));
  EXPECT_TRUE(c.query_one("SELECT 1 FROM bank_upgrades"));
}

TEST(BasketContentHash, OldItemsStillMeetTheirQuestionsOnly) {
  test::TempDir dir;
  const auto stl = dir.path() / "b.stl";
  create_basket_db(stl);
  const std::string squared = para(run("化简 x²"));
  {
    // An item written before: it holds the first form of its hash.
    BasketItem item = add_basket_item(stl, "q1", "/banks/a.lqbx", "计算题", squared, std::nullopt, std::nullopt, 0);
    Connection c = detail::connect_wal(stl);
    c.execute("UPDATE basket_items SET content_hash = ?", {detail::flat_content_hash(squared)});
    c.commit();
  }
  BasketItem sub = add_basket_item(stl, "q2", "/banks/a.lqbx", "计算题", para(run("化简 x₂")), std::nullopt, std::nullopt, 0);
  EXPECT_FALSE(sub.contains("already_in_basket"));
  BasketItem same = add_basket_item(stl, "q3", "/banks/b.lqbx", "计算题", squared, std::nullopt, std::nullopt, 0);
  EXPECT_EQ(same.value("already_in_basket", false), true);
  EXPECT_EQ(same["question_id"], "q1");
  EXPECT_EQ(list_basket_items(stl).size(), 2u);
}

}  // namespace
}  // namespace larkspan::db
