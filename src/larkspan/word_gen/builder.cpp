/*
 * Turns a list of exam questions and a JSON configuration into a document file, and reports the
 * outcome as a result record. The configuration is read first, questions are then added by
 * pointer, and build runs the skeleton, media, document and packaging steps in that order. A
 * standard exception from one of these steps becomes an error text in the result. Scores and
 * layout keys are worked out from the configuration and the question list. When a build ends, its
 * parsed fragments go to a process-wide keeper, if one is set.
 */
#include "larkspan/word_gen/builder.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "larkspan/common/crypto.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/value.h"
#include "larkspan/word_gen/ooxml_ns.h"

namespace fs = std::filesystem;

namespace larkspan::word_gen {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.word_gen"); }

// Registers the registry's prefixes with the serialiser when the writer loads.
const bool kRegistered = [] {
  ns::register_default_prefixes();
  return true;
}();

// A refusal can arrive as either of two exception types. filesystem_error covers all kinds of file
// trouble, so its code has to be examined as well.
bool is_permission_denied(const std::exception& e) {
  if (dynamic_cast<const PermissionError*>(&e)) return true;
  if (auto fe = dynamic_cast<const fs::filesystem_error*>(&e)) {
    return fe->code() == std::errc::permission_denied || fe->code() == std::errc::operation_not_permitted;
  }
  return false;
}

// A missing key and an explicit null differ: with the fallback "end", a missing answer_position
// gives "end" and null gives an empty string.
std::string text_option(const Json& data, const char* key, const char* fallback) {
  auto it = data.find(key);
  if (it == data.end()) return fallback;
  if (it->is_null()) return "";
  return value::text_of(*it);
}

// The default is true, so a switch has to be present in the data to be turned off.
bool bool_option(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) return true;
  return value::truthy(*it);
}

// Compares a score with 0; TypeError when it is not a number.
double numeric(const Json& v) {
  // Booleans are handled first because is_number() is false for them; true counts as 1 and so
  // passes a "greater than 0" test.
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (!v.is_number()) {
    throw TypeError("'>' not supported between instances of '" + std::string(v.type_name()) + "' and 'int'");
  }
  return v.get<double>();
}

std::mutex& keeper_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(std::shared_ptr<void>)>& keeper() {
  static std::function<void(std::shared_ptr<void>)> k;
  return k;
}

}  // namespace

void set_finished_tree_keeper(std::function<void(std::shared_ptr<void>)> k) {
  std::lock_guard<std::mutex> lock(keeper_mutex());
  keeper() = std::move(k);
}

// The keeper is copied under the lock and called outside it, so it may take its time or even call
// set_finished_tree_keeper without deadlock. With none set, this reference to the tree is released
// on return.
void detail::retire_tree(std::shared_ptr<void> tree) {
  std::function<void(std::shared_ptr<void>)> k;
  {
    std::lock_guard<std::mutex> lock(keeper_mutex());
    k = keeper();
  }
  if (k) k(std::move(tree));
}

// The first match wins, so a derived type has to stand above its base; below it, its own name
// would not be reported. Types not listed give "RuntimeError".
std::string error_kind_name(const std::exception& e) {
  if (dynamic_cast<const XmlParseError*>(&e)) return "XmlParseError";
  if (dynamic_cast<const IntegrityError*>(&e)) return "IntegrityError";
  if (dynamic_cast<const DatabaseError*>(&e)) return "DatabaseError";
  if (dynamic_cast<const FileNotFoundError*>(&e)) return "FileNotFoundError";
  if (dynamic_cast<const PermissionError*>(&e)) return "PermissionError";
  if (dynamic_cast<const TimeoutError*>(&e)) return "TimeoutError";
  if (dynamic_cast<const OSError*>(&e)) return "OSError";
  if (dynamic_cast<const ValueError*>(&e)) return "ValueError";
  if (dynamic_cast<const TypeError*>(&e)) return "TypeError";
  if (dynamic_cast<const fs::filesystem_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const Json::exception*>(&e)) return "TypeError";
  return "RuntimeError";
}

const std::vector<std::pair<std::string, std::string>>& type_cn_labels() {
  static const std::vector<std::pair<std::string, std::string>> m = {
      {"choice", "选择题"}, {"fill", "填空题"},  {"judge", "判断题"},   {"calculate", "计算题"},
      {"proof", "证明题"},  {"essay", "简答题"}, {"unknown", "未知题型"},
  };
  return m;
}

const std::array<const char*, 16>& chinese_numerals() {
  static const std::array<const char*, 16> a = {"零", "一", "二", "三", "四", "五", "六", "七",
                                                "八", "九", "十", "十一", "十二", "十三", "十四", "十五"};
  return a;
}

// The pointer leads into a static table and stays valid for the life of the process; an unknown
// key gives null.
const std::string* type_cn_label(const std::string& key) {
  for (const auto& [k, v] : type_cn_labels()) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Number types keep their JSON form: 5 gives "5" and 5.0 gives "5.0".
std::string format_points(const Json& points) {
  if (points.is_number_float()) return points.dump();
  if (points.is_number()) return points.dump();
  if (points.is_boolean()) return points.get<bool>() ? "True" : "False";
  return value::display_text(points);
}

ExamConfig ExamConfig::from_dict(const Json& data) {
  if (!data.is_object()) throw ValueError("ExamConfig.from_dict requires a string-keyed map");
  ExamConfig c;
  c.title = text_option(data, "title", "");
  c.subtitle = text_option(data, "subtitle", "");
  c.description = text_option(data, "description", "");
  c.include_answer = bool_option(data, "include_answer");
  c.include_analysis = bool_option(data, "include_analysis");
  c.answer_position = text_option(data, "answer_position", "end");
  c.analysis_position = text_option(data, "analysis_position", "end");
  c.numbering_mode = text_option(data, "numbering_mode", "by_type");
  // Scores are stored as they come, without a check; lookup_score tests their shape when it reads
  // them.
  if (auto it = data.find("scores"); it != data.end()) c.scores = *it;
  if (auto it = data.find("per_question_scores"); it != data.end()) c.per_question_scores = *it;
  c.template_path = text_option(data, "template_path", "");
  c.reserve_answer_space = bool_option(data, "reserve_answer_space");
  return c;
}

ExamDocumentBuilder::ExamDocumentBuilder(ExamConfig cfg, ExternalMedia external_media, ProgressFn on_progress,
                                         QuestionMediaCache question_media_cache)
    : config(std::move(cfg)),
      on_progress_(std::move(on_progress)),
      external_media_(std::move(external_media)),
      question_media_cache_(std::move(question_media_cache)) {
  (void)kRegistered;
  std::error_code ec;
  // A path that is missing, is a directory or cannot be examined just leaves use_template_ false;
  // the error_code form keeps the test from throwing.
  use_template_ = !config.template_path.empty() && fs::is_regular_file(fs::path(config.template_path), ec);
  // The label table turned round, "选择题" to "choice", so that lookup_score can go from either name
  // to the other.
  for (const auto& [k, v] : type_cn_labels()) en_type_labels_[v] = k;
}

// Stores a pointer, not a copy: the item must stay alive and in place until build has returned.
void ExamDocumentBuilder::add_question(QuestionItem& item) { questions_.push_back(&item); }

// The pointers lead into the caller's vector, so adding to it afterwards may reallocate it and
// leave them dangling.
void ExamDocumentBuilder::add_questions(std::vector<QuestionItem>& items) {
  for (auto& item : items) questions_.push_back(&item);
}

// Tries the question's own score, then its type as given, then the type's name in the other
// language. An own score of 0 or less falls through to the type; one that is not a number throws
// TypeError. With scores {"选择题": 5}, type "choice" misses directly, is no key of en_type_labels_,
// and finds 5 through type_cn_label.
Json ExamDocumentBuilder::lookup_score(const std::string& question_type, const std::string& question_id) const {
  const Json& per_q = config.per_question_scores;
  if (!question_id.empty() && per_q.is_object() && !per_q.empty()) {
    auto it = per_q.find(question_id);
    if (it != per_q.end() && numeric(*it) > 0) return *it;
  }
  const Json& scores = config.scores;
  if (!scores.is_object() || scores.empty()) return 0;
  if (auto it = scores.find(question_type); it != scores.end()) return *it;
  if (auto en = en_type_labels_.find(question_type); en != en_type_labels_.end()) {
    if (auto it = scores.find(en->second); it != scores.end()) return *it;
  }
  if (const std::string* cn = type_cn_label(question_type)) {
    if (auto it = scores.find(*cn); it != scores.end()) return *it;
  }
  return 0;
}

// Gives each question a distinct key, in list order. Three questions with key "a" and ids "q1",
// "q2", "q2" get "a", "a#q2" and "a#q2#2"; an empty key in first place becomes "#1". It has to run
// again after questions are added.
void ExamDocumentBuilder::compute_layout_keys() {
  layout_keys_.clear();
  std::set<std::string> used;
  for (size_t i = 0; i < questions_.size(); ++i) {
    std::string key = questions_[i]->key();
    if (key.empty() || used.count(key)) {
      std::string base = key + "#" + (key.empty() ? std::to_string(i + 1) : questions_[i]->id);
      key = base;
      for (int n = 2; used.count(key); ++n) key = base + "#" + std::to_string(n);
    }
    // Generated keys are recorded too, so a later question whose own key equals one of them is
    // altered in turn.
    used.insert(key);
    layout_keys_.push_back(key);
  }
}

// Before compute_layout_keys has run, or for a question added since, this falls back to the
// question's own key, which may repeat.
std::string ExamDocumentBuilder::layout_key(size_t index) const {
  if (index < layout_keys_.size()) return layout_keys_[index];
  return index < questions_.size() ? questions_[index]->key() : std::string();
}

GenerateResult ExamDocumentBuilder::build(const std::string& output_path) {
  GenerateResult result;
  result.total_questions = static_cast<int64_t>(questions_.size());
  if (questions_.empty()) {
    result.errors.push_back("No questions to include in exam");
    return result;
  }
  // Tidies the path's text without touching the disk: "out/./a/../x.docx" becomes "out/x.docx".
  fs::path out = fs::path(output_path).lexically_normal();
  const std::string normalized = out.string();
  if (out.has_parent_path()) fs::create_directories(out.parent_path());

  try {
    write_skeleton();
    if (on_progress_) on_progress_(1, "初始化文档骨架...");
    collect_media();
    build_document();
    if (on_progress_) on_progress_(90, "封装文档中...");
    // package may write under another name when the path is occupied, so the result carries the
    // path it returns, and a warning names both.
    auto [actual, fallback] = package(normalized);
    if (on_progress_) on_progress_(100, fallback ? "试卷生成完毕（原路径被占用，已使用备用文件名）" : "试卷生成完毕");
    result.success = true;
    result.output_path = actual;
    result.media_files_copied = static_cast<int64_t>(media_map_.size());
    result.dead_rids_count = static_cast<int64_t>(dead_rids_.size());
    result.warnings = warnings_;
    if (fallback) {
      result.warnings.push_back("原输出路径 '" + normalized + "' 被占用，已改为 '" + actual + "'");
    }
    log()->info("Exam generated: {} ({} questions, {} media files){}", actual, questions_.size(), media_map_.size(),
                fallback ? " (fallback)" : "");
  } catch (const std::exception& e) {
    // The result may be partly filled when the exception arrives, so it starts afresh and just the
    // question count is put back.
    result = GenerateResult{};
    result.total_questions = static_cast<int64_t>(questions_.size());
    if (is_permission_denied(e)) {
      log()->error("Failed to generate exam document (permission denied): {}", e.what());
      result.errors.push_back(std::string("文件写入被拒绝: ") + e.what() +
                              "\n请确保目标目录有写入权限，且文件未被其他程序打开");
    } else {
      log()->error("Failed to generate exam document: {}: {}", error_kind_name(e), e.what());
      result.errors.push_back(error_kind_name(e) + ": " + e.what());
    }
  }
  // Reached after success and after a caught failure alike, so both go through the same clean-up.
  cleanup();
  // Moving the map into shared ownership lets a keeper put off the cost of freeing it. A
  // moved-from map has unspecified contents, hence the clear() that follows.
  detail::retire_tree(std::make_shared<std::map<std::string, ParsedFragments>>(std::move(parsed_elements_)));
  parsed_elements_.clear();
  return result;
}

}  // namespace larkspan::word_gen
