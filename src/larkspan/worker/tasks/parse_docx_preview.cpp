/*
 * Parses a Word document into questions, marks those that repeat, and packs everything into one
 * JSON result. handle reads the params, runs the parser, has duplicate_marks compare the questions
 * with the bank and with one another, and then serializes them. The order matters because
 * serializing moves the fragments out of the parsed questions, which the comparison still needs.
 * Trouble with the bank is logged and costs only the bank comparison, whereas an exception from
 * the parser becomes an error result.
 */
#include "larkspan/worker/tasks/parse_docx_preview.h"

#include <filesystem>
#include <unordered_map>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/value.h"
#include "larkspan/db/bank.h"
#include "larkspan/db/question_duplicates.h"
#include "larkspan/opc/parallel.h"
#include "larkspan/opc/parse_entry.h"
#include "larkspan/worker/tasks/kept_objects.h"
#include "larkspan/worker/tasks/task_params.h"

namespace larkspan::worker::tasks::parse_docx_preview {

namespace {
std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.worker"); }

// An empty map with room for `keys` entries. A map keeps its entries in one
// vector whose entries cannot be moved (their keys are const), so growing it
// copies every value already in it: a result map that grew after its
// megabytes of questions went in would copy them all.
Json map_with_room(size_t keys) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(keys);
  return out;
}

}  // namespace

// Works in two stages: a text hash picks candidates cheaply, then content marks, which also take
// in the images, decide. The bank is asked first, so a question found there is not compared with
// the document.
std::vector<std::string> detail::duplicate_marks(const opc::ParseResult& parsed, const std::string& bank_path,
                                                 DuplicateCounts& counts) {
  const auto& questions = parsed.questions;
  std::vector<std::string> out(questions.size());
  std::optional<db::Bank> bank;
  std::error_code ec;
  // The error_code overload makes an unreadable path count as no file instead of throwing.
  if (!bank_path.empty() && std::filesystem::is_regular_file(bank_path, ec)) {
    try {
      bank.emplace(bank_path, db::Bank::Open::existing);
      // Asking for the connection here brings a failure into this catch, before any question is
      // compared.
      bank->conn();
    } catch (const std::exception& e) {
      log()->warn("无法打开题库以比对重复题: {}: {}", bank_path, e.what());
      bank.reset();
    }
  }
  db::ImageLookup images = [&](const std::string& rid) -> std::optional<std::string> {
    if (const std::string* b = opc::find_media_for_rid(rid, parsed.rels_map, parsed.media_map)) return *b;
    return std::nullopt;
  };
  // Earlier questions by text hash; their marks are made only on a hash match.
  std::unordered_map<std::string, std::vector<size_t>> seen;
  // Sized once and never grown, because marks_of returns references into it and the comparison
  // below holds two at a time.
  std::vector<std::optional<db::ContentMarks>> marks(questions.size());
  auto marks_of = [&](size_t i) -> const db::ContentMarks& {
    if (!marks[i]) marks[i] = db::content_marks(questions[i].stem_opc, questions[i].answer_opc, questions[i].analysis_opc, images);
    return *marks[i];
  };
  // The text hashes are independent of one another: made on a few threads.
  std::vector<std::string> hashes(questions.size());
  // Each call writes only its own slot, so no lock is needed. marks_of must stay out of this loop,
  // as it fills its cache unguarded.
  opc::for_each_index(questions.size(), [&](size_t i) {
    hashes[i] = db::question_text_hash(questions[i].stem_opc, questions[i].answer_opc, questions[i].analysis_opc);
  });
  for (size_t i = 0; i < questions.size(); ++i) {
    const auto& q = questions[i];
    const std::string& hash = hashes[i];
    if (bank) {
      try {
        db::Connection& conn = bank->conn();
        if (db::find_same_question(conn, hash, {q.stem_opc, q.answer_opc, q.analysis_opc},
                                   [&]() -> const db::ContentMarks& { return marks_of(i); }))
          out[i] = "bank";
      } catch (const std::exception& e) {
        // The failing question still goes on to the document comparison, later ones skip the bank,
        // and "bank" marks already given stay.
        log()->warn("比对题库重复题失败: {}", e.what());
        bank.reset();
      }
    }
    auto& earlier = seen[hash];
    if (out[i].empty())
      for (size_t j : earlier)
        if (marks_of(j).same_as(marks_of(i))) {
          out[i] = "document";
          break;
        }
    // Each question joins the list, whatever its mark. Three equal questions absent from the bank
    // give "", "document", "document" and in_document 2; if the bank holds them, all three are
    // "bank" and in_document stays 0.
    earlier.push_back(i);
    if (out[i] == "bank") ++counts.in_bank;
    if (out[i] == "document") ++counts.in_document;
  }
  return out;
}

// Works on a copy, since the overload it calls empties the fragments of the questions it is given.
Json detail::serialize_questions(const std::vector<opc::ParsedQuestion>& questions) {
  return detail::serialize_questions(std::vector<opc::ParsedQuestion>(questions));
}

Json detail::serialize_questions(std::vector<opc::ParsedQuestion>&& questions) {
  return serialize_questions(std::move(questions), {});
}

Json detail::serialize_questions(std::vector<opc::ParsedQuestion>&& questions,
                                 const std::vector<std::string>& duplicates) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(questions.size());
  for (auto& q : questions) {
    // The room must match the number of keys set below, 13 plus the optional "duplicate"; a new
    // key needs a higher number here, or the map grows and copies the fragments.
    Json o = map_with_room(duplicates.empty() ? 13 : 14);
    o["number"] = q.number;
    // The texts are read before their fragments are moved out.
    std::string stem_text = q.stem_text(), answer_text = q.answer_text(), analysis_text = q.analysis_text();
    o["stem_opc"] = std::move(q.stem_opc);
    o["stem_text"] = std::move(stem_text);
    o["answer_opc"] = std::move(q.answer_opc);
    o["answer_text"] = std::move(answer_text);
    o["analysis_opc"] = std::move(q.analysis_opc);
    o["analysis_text"] = std::move(analysis_text);
    o["full_opc"] = std::move(q.full_opc);
    // Absent values become "" so that every question has the same keys.
    o["question_type"] = q.question_type.value_or("");
    o["knowledge_text"] = q.knowledge_text.value_or("");
    o["difficulty"] = q.difficulty.value_or("");
    o["tags"] = q.tags.is_object() ? std::move(q.tags) : Json::object();
    o["has_image"] = q.has_image;
    // out.size() is the index of the current question, as it is pushed only afterwards. The access
    // is unchecked, so a non-empty list must have an entry per question.
    if (!duplicates.empty()) o["duplicate"] = duplicates[out.size()];
    out.push_back(std::move(o));
  }
  return out;
}

Json detail::serialize_media_map(const opc::MediaMap& media_map) { return opc::media_map_to_json(media_map); }

Json handle(const Json& task) {
  Json params = task_params(task);
  std::string docx_path = value::text_of(value::get_or(params, "docx_path", Json("")));
  bool strict_mode = value::truthy(value::get_or(params, "strict_mode", Json(false)));
  bool require_number = value::truthy(value::get_or(params, "require_number", Json(false)));
  std::string bank_path = value::text_of(value::get_or(params, "db_path", Json("")));
  bool single_question = value::truthy(value::get_or(params, "single_question", Json(false)));
  // A missing path is answered with an error result, while bad params have already thrown from
  // task_params, outside any try.
  if (docx_path.empty()) {
    Json r = Json::object();
    r["status"] = "error";
    r["data"] = Json::object();
    r["message"] = "缺少 docx_path 参数";
    return r;
  }
  log()->info("解析 .docx 预览: {} (strict={}, require_number={})", docx_path, strict_mode ? "True" : "False",
              require_number ? "True" : "False");
  opc::ParseResult parsed;
  auto tree = std::make_shared<opc::DocumentTree>();
  try {
    // Only this call is guarded; an exception from a later step leaves handle instead of becoming
    // an error result.
    parsed = opc::parse_docx_file(docx_path, strict_mode, require_number, tree.get(), single_question);
  } catch (const std::exception& e) {
    log()->error("解析 .docx 文件失败: {}\n{}", docx_path, e.what());
    Json r = Json::object();
    r["status"] = "error";
    r["data"] = Json::object();
    r["message"] = std::string("解析失败: ") + e.what();
    return r;
  }
  // Nothing below reads the tree, so it is given up before the comparison and serializing begin.
  keep_until_process_end(std::move(tree));
  detail::DuplicateCounts counts;
  // Must come before the questions are moved into serialize_questions, which would leave empty
  // fragments to hash.
  std::vector<std::string> duplicates = detail::duplicate_marks(parsed, bank_path, counts);
  Json data = map_with_room(8);
  data["questions"] = detail::serialize_questions(std::move(parsed.questions), duplicates);
  data["media_map"] = detail::serialize_media_map(parsed.media_map);
  data["rels_map"] = opc::rels_map_to_json(parsed.rels_map);
  data["total_paragraphs"] = parsed.total_paragraphs;
  data["warnings"] = Json(parsed.warnings);
  data["errors"] = Json(parsed.errors);
  data["file_path"] = parsed.file_path.empty() ? docx_path : parsed.file_path;
  data["duplicates"] = Json{{"in_document", counts.in_document}, {"in_bank", counts.in_bank}};
  // Read before data is moved into the result.
  size_t count = data["questions"].size();
  Json r = map_with_room(3);
  r["status"] = "done";
  r["data"] = std::move(data);
  r["message"] = "成功解析 " + std::to_string(count) + " 题";
  return r;
}

}  // namespace larkspan::worker::tasks::parse_docx_preview
