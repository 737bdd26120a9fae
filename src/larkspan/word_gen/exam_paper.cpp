/*
 * Gathers the questions of a paper and their images and hands them to ExamDocumentBuilder, which
 * writes the file. The basket route turns stored rows into question items, loads a media cache for
 * them and then takes the same path as a caller with ready items. The cache is filled from the
 * source banks first and from the basket's copies second, so it must be complete before the
 * builder is created. Stores are reached through ExamDataSources, apart from read_question_media,
 * which opens a bank directly.
 */
#include "larkspan/word_gen/exam_paper.h"

#include "larkspan/opc/fragment.h"

#include <filesystem>

#include "larkspan/common/logging.h"
#include "larkspan/common/regex.h"
#include "larkspan/common/unicode.h"
#include "larkspan/common/value.h"
#include "larkspan/db/bank.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/media.h"

namespace fs = std::filesystem;

namespace larkspan::word_gen {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.word_gen"); }



// Regroups the stores' result by question id, then relationship id. A question whose file map is
// empty still gets an entry, and build_question_media_cache counts such an entry as found.
QuestionMediaCache convert(const std::map<std::string, db::QuestionMedia>& in) {
  QuestionMediaCache out;
  for (const auto& [qid, media] : in) {
    MediaMap m;
    for (const auto& [rid, file] : media) m.set(rid, MediaEntry{file.filename, file.data});
    out[qid] = std::move(m);
  }
  return out;
}

// Looks at stem, answer and analysis and stops at the first that holds a relationship id. It keeps
// questions without pictures out of the basket lookup and the warning.
bool names_image(const QuestionItem& q) {
  return !opc::fragment_relationship_ids(q.stem_opc).empty() || !opc::fragment_relationship_ids(q.answer_opc).empty() ||
         !opc::fragment_relationship_ids(q.analysis_opc).empty();
}

// Missing and null differ: a row without question_type gives "unknown", a row with a null one
// gives an empty text.
std::string column_text(const Json& row, const char* key, const char* fallback) {
  auto it = row.find(key);
  if (it == row.end()) return fallback;
  if (it->is_null()) return "";
  return value::text_of(*it);
}

}  // namespace

// A missing file gives an empty map, but an error while opening or reading the bank reaches the
// caller, unlike in build_question_media_cache.
MediaMap read_question_media(const std::string& db_path, const std::string& question_id) {
  MediaMap out;
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(db_path), ec)) return out;  // reading never creates a bank
  db::Bank bank = db::Bank::uncached(db_path, db::Bank::Open::existing);
  for (const auto& [rid, file] : db::get_question_media(bank, question_id)) {
    out.set(rid, MediaEntry{file.filename, file.data});
  }
  return out;
}

const ExamDataSources& default_exam_data_sources() {
  // Built once on first use and kept for the life of the process, so the reference can serve as a
  // default argument.
  static const ExamDataSources s{
      [](const std::string& db_path, const std::vector<std::string>& ids) {
        db::Bank bank(db_path, db::Bank::Open::existing);  // a bank deleted meanwhile is not made again
        return convert(db::get_questions_media_batch(bank, ids));
      },
      [](const std::string& stl_path, const std::vector<std::string>& ids) {
        return convert(db::get_basket_media_batch(fs::path(stl_path), ids));
      },
      [](const std::string& stl_path) { return db::list_basket_items(fs::path(stl_path)); },
  };
  return s;
}

GenerateResult generate_exam_paper(std::vector<QuestionItem>& questions, const std::string& output_path,
                                   const std::optional<ExamConfig>& config, const ExternalMedia& external_media,
                                   const ProgressFn& on_progress, const QuestionMediaCache& question_media_cache,
                                   bool keep_existing) {
  // Without a config the paper gets plain ExamConfig defaults, which are not those of
  // ExamOptions::route_defaults().
  ExamDocumentBuilder builder(config ? *config : ExamConfig{}, external_media, on_progress, question_media_cache);
  // Has to be set before build, which writes the file.
  builder.package_options.keep_existing = keep_existing;
  builder.add_questions(questions);
  return builder.build(output_path);
}

QuestionMediaCache build_question_media_cache(const std::vector<QuestionItem>& q_items, const std::string& stl_path,
                                               const ExamDataSources& sources) {
  QuestionMediaCache cache;
  // A vector, not a map, keeps the banks in order of first appearance. Items k1 from bank A, k2
  // from B and k3 from A become A: [k1, k3] and B: [k2], hence two reads. If two banks return the
  // same key, the later group's images replace the earlier ones.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& item : q_items) {
    const std::string& key = item.key();
    if (item.source_db.empty() || key.empty()) continue;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == item.source_db; });
    if (it == groups.end()) {
      groups.emplace_back(item.source_db, std::vector<std::string>{});
      it = groups.end() - 1;
    }
    it->second.push_back(key);
  }
  for (const auto& [db_path, keys] : groups) {
    std::error_code ec;
    // A bank that no longer exists is skipped: opening it would create an empty bank.
    if (!fs::is_regular_file(fs::path(db_path), ec)) continue;
    // The try sits inside the loop so that one failing bank does not stop the reads of the banks
    // after it.
    try {
      for (auto& [qid, media] : sources.bank_batch(db_path, keys)) cache[qid] = std::move(media);
    } catch (const std::exception&) {
      // An unreadable bank leaves its questions to the basket copies and the builder's later sources.
    }
  }
  // Questions without a source bank are included here, since the basket may hold their images.
  // Those that name no image are left out, so a paper without pictures causes no basket read.
  std::vector<std::string> missing;
  for (const auto& item : q_items) {
    const std::string& key = item.key();
    if (!key.empty() && !cache.count(key) && names_image(item)) missing.push_back(key);
  }
  std::error_code ec;
  if (!missing.empty() && !stl_path.empty() && fs::is_regular_file(fs::path(stl_path), ec)) {
    try {
      QuestionMediaCache basket = sources.basket_batch(stl_path, missing);
      if (!basket.empty()) {
        // Counted before the loop below, which moves the maps out of `basket`.
        size_t entries = 0;
        for (const auto& [qid, media] : basket) entries += media.size();
        size_t questions = basket.size();
        for (auto& [qid, media] : basket) cache[qid] = std::move(media);
        log()->info("Loaded {} media entries from basket ({}) as fallback for {} question(s)", entries, stl_path,
                    questions);
      }
    } catch (const std::exception&) {
      // The basket copies are a fallback only.
    }
  }
  std::vector<std::string> still;
  for (const auto& item : q_items) {
    const std::string& key = item.key();
    // Narrower than the test for `missing`: an item without a source_db is not reported.
    if (!item.source_db.empty() && !key.empty() && !cache.count(key) && names_image(item)) {
      still.push_back(unicode::truncate(key, 12));
    }
  }
  if (!still.empty()) {
    std::string listed;
    // The list stops at ten keys while the count covers all: 14 questions are logged as 14 with
    // ten keys, each cut to 12 characters.
    for (size_t i = 0; i < still.size() && i < 10; ++i) {
      if (i) listed += ", ";
      listed += "'" + still[i] + "'";
    }
    log()->warn("{} questions have r:embed in OPC but NO media found: [{}]", still.size(), listed);
  }
  return cache;
}

GenerateResult generate_exam_from_basket(const std::string& stl_path, const std::string& output_path,
                                         const std::optional<ExamConfig>& config, const ExamDataSources& sources) {
  ExamConfig cfg = config ? *config : ExamConfig{};
  std::vector<Json> rows = sources.basket_items(stl_path);
  // Returns before any output is touched; the error text in the result is the caller's only sign.
  // An exception from basket_items is not caught here.
  if (rows.empty()) {
    GenerateResult r;
    r.errors.push_back("Basket is empty - no items to generate exam from");
    return r;
  }
  std::vector<QuestionItem> items;
  for (const auto& row : rows) {
    QuestionItem q;
    q.id = column_text(row, "id", "");
    q.question_id = column_text(row, "question_id", "");
    q.source_db = column_text(row, "source_db", "");
    q.question_type = column_text(row, "question_type", "unknown");
    auto so = row.find("sort_order");
    // A missing, null or unreadable sort_order becomes 0. The items are not sorted by it here: the
    // paper follows the order of the rows.
    q.sort_order = (so == row.end() || so->is_null()) ? 0 : value::try_int(*so).value_or(0);
    q.stem_opc = column_text(row, "content_opc", "");
    q.answer_opc = column_text(row, "answer_opc", "");
    q.analysis_opc = column_text(row, "analysis_opc", "");
    items.push_back(std::move(q));
  }
  // The basket's own path goes along so that its image copies can stand in for a bank that is gone
  // or unreadable.
  QuestionMediaCache cache = build_question_media_cache(items, stl_path, sources);
  return generate_exam_paper(items, output_path, cfg, {}, {}, cache);
}

}  // namespace larkspan::word_gen
