// The pure rules of the bank, basket and exam routes, and the automatic
// snapshot function on real basket files.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>

#include "larkspan/common/errors.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/exam_settings.h"
#include "larkspan/db/snapshots.h"
#include "larkspan/server/routes/auto_snapshot.h"
#include "larkspan/server/routes/banks.h"
#include "larkspan/server/routes/basket.h"
#include "larkspan/server/routes/exam.h"
#include "support/temp_dir.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;
using namespace larkspan::server::routes;

// Each call undoes exactly one layer of percent-encoding. A path that has none left, such as
// "/plain/path.lqbx", therefore comes out as it went in, and the routes can take a path encoded
// once or twice.
TEST(BankPathDecoding, SecondDecodingGivesTheBankPath) {
  struct Case {
    std::string once_decoded, bank_path;
  } cases[] = {
      {"%2Fhome%2Fu%2F%E6%95%B0%E5%AD%A6.lqbx", "/home/u/数学.lqbx"},
      {"%2Fdata%2Fmy%20banks%2Fa%20b.lqbx", "/data/my banks/a b.lqbx"},
      {"C%3A%5CUsers%5C%E5%BC%A0%E4%B8%89%5C%E7%89%A9%E7%90%86.lqbx", "C:\\Users\\张三\\物理.lqbx"},
      {"/plain/path.lqbx", "/plain/path.lqbx"},
      {"%2Fa%2Bb%2Fx.lqbx", "/a+b/x.lqbx"},             // "+" stays "+"
      {"%2Fa+b.lqbx", "/a+b.lqbx"},
      {"%2Fbad%FF.lqbx", "/bad\xEF\xBF\xBD.lqbx"},    // invalid UTF-8 becomes U+FFFD
      {"%252F", "%2F"},                                // a "%" encoded twice survives once
  };
  for (const auto& c : cases) EXPECT_EQ(decode_bank_path(c.once_decoded), c.bank_path) << c.once_decoded;
}

// Each character that is no letter, digit, underscore or hyphen becomes "_", and underscores at
// both ends are then cut off. So "../../x" loses its dots and slashes and ends as "x", and no
// folder step gets into a file name. "***" leaves nothing at all, so a caller has to handle an
// empty result.
TEST(SafeBankName, ReplacesEverythingButWordCharactersHanAndHyphen) {
  struct Case {
    std::string name, safe;
  } cases[] = {
      {"数学 A/B", "数学_A_B"},
      {"__x__", "x"},
      {"a.b", "a_b"},
      {"a b", "a_b"},
      {"a_b", "a_b"},
      {"***", ""},
      {"高一-物理", "高一-物理"},
      {"Ελληνικά123", "Ελληνικά123"},
      {"ünïcödé", "ünïcödé"},
      {"..\\..\\etc", "etc"},
      {"../../x", "x"},
      {"第①章", "第①章"},  // U+2460 is a number (No)
      {"名😀名", "名_名"},   // an emoji is neither letter nor digit
  };
  for (const auto& c : cases) EXPECT_EQ(safe_bank_name(c.name), c.safe) << c.name;
}

// nullopt means refused, while null is accepted and counts as 0. Text is trimmed and read as a
// number. "1e999" is well formed but too large for a double, so it is refused like "inf".
TEST(BasketScore, OnlyFiniteNumbersAreAccepted) {
  struct Case {
    Json raw;
    std::optional<double> score;
  } cases[] = {
      {nullptr, 0.0},       {Json(5), 5.0},         {Json(2.5), 2.5},      {Json(-1), -1.0},
      {Json(" 3.5 "), 3.5}, {Json(true), 1.0},      {Json(false), 0.0},    {Json("abc"), std::nullopt},
      {Json(""), std::nullopt}, {Json("nan"), std::nullopt}, {Json("inf"), std::nullopt},
      {Json("-Infinity"), std::nullopt}, {Json("1e999"), std::nullopt},
      {Json(std::numeric_limits<double>::infinity()), std::nullopt},
      {Json::array(), std::nullopt}, {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(basket_score_value(c.raw), c.score) << c.raw.dump();
}

// A JSON number is cut toward zero, so 2.9 gives 2 and -2.9 gives -2. Text must be a whole number,
// apart from spaces around it, which is why "2.5" throws although the number 2.5 would pass.
TEST(RecentUnusedDays, ConvertsAsTheExamTasksExpect) {
  EXPECT_EQ(recent_unused_days_value(Json("7")), 7);
  EXPECT_EQ(recent_unused_days_value(Json(" -3 ")), -3);
  EXPECT_EQ(recent_unused_days_value(Json(2.9)), 2);
  EXPECT_EQ(recent_unused_days_value(Json(-2.9)), -2);
  EXPECT_EQ(recent_unused_days_value(Json(true)), 1);
  EXPECT_EQ(recent_unused_days_value(Json(0)), 0);
  EXPECT_THROW(recent_unused_days_value(Json("abc")), ValueError);
  EXPECT_THROW(recent_unused_days_value(Json("2.5")), ValueError);
  EXPECT_THROW(recent_unused_days_value(Json("")), ValueError);
  // EXPECT_THROW also accepts types derived from Error, so these two lines hold only that null and
  // arrays are refused, not with which error.
  EXPECT_THROW(recent_unused_days_value(Json(nullptr)), Error);
  EXPECT_THROW(recent_unused_days_value(Json::array()), Error);
}

// Letter case and "." or ".." steps make no difference. Neither the basket files nor the folder
// "sub" exist here, so the comparison has to work on the path text alone.
TEST(BasketFileIdentity, ComparedAsWindowsPaths) {
  TempDir t("r9_same_");
  std::string a = (t.path() / "Default.stl").string();
  EXPECT_TRUE(same_basket_file(a, (t.path() / "default.STL").string()));
  EXPECT_TRUE(same_basket_file(a, t.path().string() + "/./Default.stl"));
  EXPECT_TRUE(same_basket_file(a, t.path().string() + "/sub/../Default.stl"));
  EXPECT_FALSE(same_basket_file(a, (t.path() / "other.stl").string()));
}

// A file needs both the .lqbx name and the content of a bank. The renamed copy has the content but
// not the name, and the other two files have the name but not the content.
TEST(BankFileCheck, OnlyLqbxFilesWithBankMeta) {
  TempDir t("r9_isbank_");
  fs::path bank = t.path() / "b.lqbx";
  db::create_question_db(bank, std::string("b"));
  fs::path other = t.path() / "x.lqbx";
  write_file(other, "not a database");
  fs::path stl = t.path() / "basket.lqbx";
  {
    // SQLite writes nothing to a new file before the first change, so the table is what turns this
    // into a real database and not an empty file. The braces end the connection before the check
    // looks at the file.
    auto conn = db::Connection::open_raw(stl);  // a database, but no bank
    conn.execute("CREATE TABLE notes (t TEXT)");
  }
  fs::path renamed = t.path() / "bank.db";
  fs::copy_file(bank, renamed);
  EXPECT_TRUE(is_bank_file(bank));
  EXPECT_FALSE(is_bank_file(other));
  EXPECT_FALSE(is_bank_file(stl));
  EXPECT_FALSE(is_bank_file(renamed));
  EXPECT_FALSE(is_bank_file(t.path() / "missing.lqbx"));
  EXPECT_FALSE(is_bank_file(t.path()));
  // Opening a missing path with SQLite can create the file, so the check must leave nothing
  // behind.
  EXPECT_FALSE(fs::exists(t.path() / "missing.lqbx"));
}

TEST(AutoSnapshotName, PrefixAndLocalMinute) {
  // tm_year counts from 1900 and tm_mon from 0, so month 2 is March. mktime reads the fields as
  // local time and the name is written in local time, which makes the expected text the same in
  // every time zone. The 42 seconds are dropped, not rounded up.
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 14;
  tm.tm_min = 5;
  tm.tm_sec = 42;
  // A negative value lets mktime find out by itself whether daylight saving time applies.
  tm.tm_isdst = -1;
  EXPECT_EQ(auto_snapshot_name("手动组卷前", std::mktime(&tm)), "手动组卷前_2025-03-07 14:05");
}

class AutoSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    db::create_basket_db(stl_);
  }
  // The id also becomes the text, so items added under different ids differ in content too.
  void add(const std::string& qid) {
    db::add_basket_item(stl_, qid, "/banks/a.lqbx", std::string("choice"), "<w:p><w:r><w:t>" + qid + "</w:t></w:r></w:p>");
  }
  size_t count() { return db::list_basket_snapshots(stl_).size(); }
  // Must stay above stl_, whose initializer uses its path; members are initialized in the order
  // they are declared.
  TempDir t_{"r9_autosnap_"};
  std::string stl_ = (t_.path() / "b.stl").string();
};

// nullopt means there was nothing to take a snapshot of. A basket with items whose state is
// already recorded answers {"skipped": true} instead, as the next test shows.
TEST_F(AutoSnapshot, NothingForMissingOrEmptyBasket) {
  std::string missing = (t_.path() / "none" / "x.stl").string();
  EXPECT_FALSE(auto_snapshot_if_needed(missing).has_value());
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(auto_snapshot_if_needed("").has_value());
  EXPECT_FALSE(auto_snapshot_if_needed(stl_).has_value());
  EXPECT_EQ(count(), 0u);
}

TEST_F(AutoSnapshot, DeDuplicationAgainstTheNewestSnapshot) {
  struct Step {
    const char* what;
    std::function<void()> change;
    bool written;
  };
  std::string first_item;
  // The steps build on each other: each change runs on the basket and snapshots the earlier steps
  // left, so their order matters. Only items and scores count as a change, the settings do not.
  std::vector<Step> steps = {
      {"first item", [&] { add("q1"); }, true},
      {"nothing changed", [] {}, false},
      {"second item", [&] { add("q2"); }, true},
      {"score changed", [&] {
         auto items = db::list_basket_items(stl_);
         db::update_basket_item_score(stl_, items[0]["id"].get<std::string>(), 4.0);
       }, true},
      {"same score again", [&] {
         auto items = db::list_basket_items(stl_);
         db::update_basket_item_score(stl_, items[0]["id"].get<std::string>(), 4.0);
       }, false},
      {"settings only", [&] { db::save_basket_settings(stl_, Json{{"title", "新标题"}}); }, false},
      {"manual snapshot of a changed basket first", [&] {
         // The manual snapshot already holds q3. The comparison takes the newest snapshot of
         // either type, so no automatic one is added.
         add("q3");
         db::create_basket_snapshot(stl_, std::string("手动"), "manual");
       }, false},
  };
  for (auto& s : steps) {
    size_t before = count();
    s.change();
    auto r = auto_snapshot_if_needed(stl_);
    ASSERT_TRUE(r.has_value()) << s.what;
    if (s.written) {
      EXPECT_EQ(count(), before + 1) << s.what;
      EXPECT_EQ((*r)["snapshot_type"], "auto") << s.what;
      EXPECT_EQ((*r)["name"].get<std::string>().rfind("自动快照_", 0), 0u) << s.what;
    } else {
      EXPECT_EQ(*r, Json({{"skipped", true}})) << s.what;
    }
  }
}

// Rounds 1 to 30 fill the limit of 30 automatic snapshots, and round 31 pushes out the one of
// round 1. The manual snapshot is older than all of them and still stays.
TEST_F(AutoSnapshot, The31stPrunesTheOldestAutomaticOnly) {
  add("q0");
  db::create_basket_snapshot(stl_, std::string("保留"), "manual");
  std::string oldest_id;
  for (int i = 1; i <= 31; ++i) {
    auto items = db::list_basket_items(stl_);
    // The score differs in each round; an unchanged basket would be skipped and the limit never
    // reached.
    db::update_basket_item_score(stl_, items[0]["id"].get<std::string>(), i);
    auto r = auto_snapshot_if_needed(stl_, "抽题前");
    // A skipped result has no "id", so this also makes sure that the round wrote a snapshot.
    ASSERT_TRUE(r && r->contains("id")) << i;
    if (i == 1) oldest_id = (*r)["id"].get<std::string>();
  }
  auto list = db::list_basket_snapshots(stl_);
  size_t autos = 0, manuals = 0;
  for (const auto& s : list) {
    (s["snapshot_type"] == "auto" ? autos : manuals)++;
    EXPECT_NE(s["id"], oldest_id);
  }
  EXPECT_EQ(autos, 30u);
  EXPECT_EQ(manuals, 1u);
}

// The snapshot after a change waits for the basket to settle; a snapshot
// taken before a clear or an exam records the same state, so it replaces the
// waiting one, and a flush (the server stopping) writes what still waits.
TEST_F(AutoSnapshot, ScheduledSnapshotsCoalesceAndGiveWayToImmediateOnes) {
  // Sixty seconds is far longer than the test takes, so the clock writes nothing here and only an
  // immediate snapshot or a flush can.
  set_auto_snapshot_timing(std::chrono::seconds(60));
  add("q1");
  schedule_auto_snapshot(stl_);
  add("q2");
  schedule_auto_snapshot(stl_);
  EXPECT_EQ(count(), 0u) << "written on the request's thread";
  ASSERT_TRUE(auto_snapshot_if_needed(stl_, "抽题前").has_value());
  flush_auto_snapshots();
  auto list = db::list_basket_snapshots(stl_);
  ASSERT_EQ(list.size(), 1u) << "the waiting snapshot was written besides the immediate one";
  EXPECT_EQ(list[0]["question_count"], 2);

  // A flush also ends the waiting, so the settle time has to be set again before the next change
  // can wait.
  set_auto_snapshot_timing(std::chrono::seconds(60));
  add("q3");
  schedule_auto_snapshot(stl_);
  add("q4");
  schedule_auto_snapshot(stl_);
  flush_auto_snapshots();
  list = db::list_basket_snapshots(stl_);
  ASSERT_EQ(list.size(), 2u);
  // The list starts with the newest snapshot, and it holds the state after q4, not the state when
  // q3 was scheduled.
  EXPECT_EQ(list[0]["question_count"], 4);
  EXPECT_EQ(list[0]["name"].get<std::string>().rfind("自动快照_", 0), 0u);

  // After the flush, and with no settle time, changes are recorded at once.
  add("q5");
  schedule_auto_snapshot(stl_);
  EXPECT_EQ(count(), 3u);
  set_auto_snapshot_timing(std::chrono::milliseconds(0));
  add("q6");
  schedule_auto_snapshot(stl_);
  EXPECT_EQ(count(), 4u);
}

// A basket that cannot be read gives nullopt, the same as an empty one, and no exception reaches
// the caller.
TEST_F(AutoSnapshot, ADamagedBasketIsSwallowed) {
  std::string bad = (t_.path() / "bad.stl").string();
  write_file(bad, "this is not a database at all, just text that is long enough");
  EXPECT_FALSE(auto_snapshot_if_needed(bad).has_value());
}

}  // namespace
}  // namespace larkspan::test
