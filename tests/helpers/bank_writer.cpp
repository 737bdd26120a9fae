// A child program for the concurrency tests of the bank store: writes into one
// bank the way an importing worker or an editing server request does, and
// exits 0 only when every write succeeded.
//
//   bank_writer import <bank> <count> <tag>   adds <count> questions over one
//       connection, each with an image, and imports a small knowledge-point
//       list every ten questions
//   bank_writer edit <bank> <rounds> <tag>    edits every question whose
//       content_html begins with "seed" <rounds> times (single edit, batch
//       edit and metadata), the last round leaving difficulty "<tag>-<rounds>"
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "larkspan/common/json.h"
#include "larkspan/db/kp_io.h"
#include "larkspan/db/media.h"
#include "larkspan/db/question_batch.h"
#include "larkspan/db/question_edit.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "larkspan/db/usage.h"

using namespace larkspan;

namespace {

int run_import(const std::filesystem::path& bank, int count, const std::string& tag) {
  db::Connection conn = db::detail::get_conn(bank);
  for (int i = 0; i < count; ++i) {
    db::NewQuestion q;
    q.content_opc = "<w:p><w:r><w:t>" + tag + " 第" + std::to_string(i) + "题</w:t></w:r>"
                    "<w:r><w:drawing><a:blip r:embed=\"rId7\"/></w:drawing></w:r></w:p>";
    q.content_html = tag + " 第" + std::to_string(i) + "题";
    q.changed_by = "parser";
    Json row = db::add_question(bank, q, &conn);
    db::add_question_media_batch(bank, row["id"].get<std::string>(), {{"rId7", "image1.png", "PNG" + tag}}, &conn);
    if (i % 10 == 0) {
      Json points = Json::array({Json{{"id", "c"}, {"name", tag + "章"}}, Json{{"id", "p"}, {"parent_id", "c"}, {"name", "点"}}});
      db::import_knowledge_points(bank, points);
    }
  }
  return 0;
}

int run_edit(const std::filesystem::path& bank, int rounds, const std::string& tag) {
  std::vector<std::string> ids;
  {
    db::Connection conn = db::detail::get_conn(bank);
    for (const auto& r : conn.query("SELECT id FROM questions WHERE content_html LIKE 'seed%' ORDER BY id")) {
      ids.push_back(r["id"].as_text());
    }
  }
  for (int round = 1; round <= rounds; ++round) {
    const std::string value = tag + "-" + std::to_string(round);
    for (const auto& id : ids) {
      if (!db::update_question(bank, id, Json{{"difficulty", value}})) throw Error("question vanished: " + id);
    }
    db::batch_update_questions(bank, ids, Json{{"question_type", value}, {"custom_tags", Json{{"round", round}}}});
    db::set_question_meta(bank, ids.front(), "round", value);
    db::add_question_usage_batch(bank, Json::array({Json{{"question_id", ids.back()}}}), value);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bank_writer import|edit <bank> <count> <tag>\n");
    return 2;
  }
  const std::string mode = argv[1];
  try {
    const int n = std::atoi(argv[3]);
    int rc = mode == "import" ? run_import(argv[2], n, argv[4]) : mode == "edit" ? run_edit(argv[2], n, argv[4]) : 2;
    if (rc == 0) std::printf("done %s %d\n", mode.c_str(), n);
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bank_writer %s failed: %s\n", mode.c_str(), e.what());
    return 1;
  }
}
