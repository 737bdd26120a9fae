// Storing the images that an imported question references, against a real
// bank file.
#include <gtest/gtest.h>

#include "larkspan/db/bank_schema.h"
#include "larkspan/db/media.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "larkspan/server/routes/questions.h"
#include "larkspan/opc/fragment_text.h"
#include "support/temp_dir.h"

namespace larkspan::server::routes {
namespace {

// All cases work on the same question and in order, so what an earlier case stored is still there
// for the later ones.
TEST(StoreQuestionMedia, StoresEachReferencedImageOnce) {
  test::TempDir dir("larkspan_routes8_media_");
  const std::string bank = (dir.path() / "m.lqbx").string();
  db::create_question_db(bank);
  db::NewQuestion nq;
  nq.content_opc = "<w:t>x</w:t>";
  const std::string id = db::add_question(bank, nq)["id"];
  const std::map<std::string, std::string> media = {{"image1.png", "ONE"}, {"image2.wmf", "TWO"}, {"image3.png", "3"}};
  const std::map<std::string, std::string> rels = {
      {"rId1", "media/image1.png"}, {"rId2", "media/sub/image2.wmf"}, {"rId4", "media/missing.png"}, {"rId5", ""}};
  auto scan = [](std::string_view s) { return opc::extract_rids_from_opc(s); };

  // stored is the count that the one call returns, while rids lists everything the question holds
  // afterwards, earlier cases included.
  struct Case {
    std::string stem, full;
    std::map<std::string, std::string> media;
    int64_t stored;
    std::set<std::string> rids;
  };
  // In the third case nothing can be stored, for three reasons: rId4 points to a file that is not
  // among the media, rId5 has an empty target, and rId9 has no relationship at all. None of them
  // is an error.
  const std::vector<Case> cases = {
      {R"(<a:blip r:embed="rId1"/>)", R"(<a:blip r:embed="rId1"/>)", media, 1, {"rId1"}},  // once though twice referenced
      {R"(<v:imagedata r:id="rId2"/>)", "", media, 1, {"rId1", "rId2"}},                      // legacy picture, folder target
      {R"(<a:blip r:embed="rId4"/><a:blip r:embed="rId5"/><a:blip r:embed="rId9"/>)", "", media, 0, {"rId1", "rId2"}},
      {"<w:t>无图</w:t>", "", media, 0, {"rId1", "rId2"}},
      {R"(<a:blip r:embed="rId1"/>)", "", {}, 0, {"rId1", "rId2"}},
  };
  db::Connection conn = db::detail::get_conn(bank);
  for (const auto& c : cases) {
    EXPECT_EQ(QuestionRoutes::store_question_media(bank, id, c.stem, "", "", c.full, c.media, rels, scan, &conn),
              c.stored)
        << c.stem;
    std::set<std::string> have;
    for (const auto& [rid, f] : db::get_question_media(bank, id)) have.insert(rid);
    EXPECT_EQ(have, c.rids) << c.stem;
  }
  // Without a question id nothing is written, even though the reference and its image are both
  // good.
  EXPECT_EQ(QuestionRoutes::store_question_media(bank, "", R"(<a:blip r:embed="rId1"/>)", "", "", "", media, rels,
                                                  scan, &conn),
            0);
  // Storing again replaces the bytes and counts the images written.
  const std::map<std::string, std::string> media2 = {{"image1.png", "NEW"}};
  // The count is of images written, not of new ones, so replacing rId1 still returns 1.
  EXPECT_EQ(QuestionRoutes::store_question_media(bank, id, R"(<a:blip r:embed="rId1"/>)", "", "", "", media2, rels,
                                                  scan, &conn),
            1);
  conn.close();
  auto stored = db::get_question_media(bank, id);
  EXPECT_EQ(stored.at("rId1").data, "NEW");
  EXPECT_EQ(stored.at("rId1").filename, "image1.png");
  // The target was media/sub/image2.wmf; both the lookup in the media and the stored name use its
  // last part only.
  EXPECT_EQ(stored.at("rId2").filename, "image2.wmf");
}

}  // namespace
}  // namespace larkspan::server::routes
