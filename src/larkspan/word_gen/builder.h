// ExamDocumentBuilder: turns an ordered list of basket questions and the
// paper's options into one exam paper .docx.
//
// One builder serves one paper on one thread: construct, add questions, then
// build() once. build() assembles the package skeleton in memory, collects
// and renumbers the images, lays out the document, zips the package (through
// a temporary file published into place) and always releases the parts.
// Failures after the output folder exists come back as result errors.
//
// Items are held by pointer, not copied: the layout writes each item's display
// number into its `number`, so the items must outlive build().
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "larkspan/common/errors.h"
#include "larkspan/common/json.h"
#include "larkspan/word_gen/etree.h"
#include "larkspan/word_gen/fragments.h"
#include "larkspan/word_gen/records.h"
#include "larkspan/word_gen/safe_write.h"

namespace larkspan::word_gen {

// A value of the wrong kind (a score that is not a number).
class TypeError : public Error {
 public:
  using Error::Error;
};

// The name of a failure's kind as shown in result errors ("ValueError", "OSError", …).
std::string error_kind_name(const std::exception& e);

// Reads every image stored for one question of a bank file: rid -> (file name, bytes).
using BankMediaReader = std::function<MediaMap(const std::string& db_path, const std::string& question_id)>;
// The default reader: the bank's question_media table, opened read-only (never created).
MediaMap read_question_media(const std::string& db_path, const std::string& question_id);

// English type key -> Chinese label, seven pairs in this order.
const std::vector<std::pair<std::string, std::string>>& type_cn_labels();
// "零" … "十五".
const std::array<const char*, 16>& chinese_numerals();
// Chinese label of a type key, or nullptr.
const std::string* type_cn_label(const std::string& key);

// A score as the paper shows it: integers as digits, floats in shortest form with a decimal point.
std::string format_points(const Json& points);

struct ParsedFragments {
  std::vector<ElementPtr> stem;
  std::vector<ElementPtr> answer;
  std::vector<ElementPtr> analysis;
};

// What a finished build is done with (its element trees, which run to many
// thousands of nodes) goes to `keeper` instead of being freed, while one is
// set; an empty function (the default) frees it as usual. A process that ends
// right after its paper sets one that keeps the trees until it ends, as
// freeing them node by node only delays that end.
void set_finished_tree_keeper(std::function<void(std::shared_ptr<void>)> keeper);

class ExamDocumentBuilder;

namespace detail {
// A question as the paper's warnings name it: its type and the start of its
// stem ("题目“下列各数中最大的是…”（选择题）").
std::string question_label(const QuestionItem& item);

// Frees `tree` here, or hands it to the keeper when one is set.
void retire_tree(std::shared_ptr<void> tree);

// What tests read inside a builder: the points of a question and the state a
// build leaves.
struct BuilderAccess;
}  // namespace detail

class ExamDocumentBuilder {
 public:
  explicit ExamDocumentBuilder(ExamConfig config, ExternalMedia external_media = {}, ProgressFn on_progress = {},
                               QuestionMediaCache question_media_cache = {});

  void add_question(QuestionItem& item);
  void add_questions(std::vector<QuestionItem>& items);
  std::vector<std::string> warnings() const { return warnings_; }
  GenerateResult build(const std::string& output_path);

  ExamConfig config;
  // Seams: how a bank's images are read, and how the package is written.
  BankMediaReader bank_media_reader = read_question_media;
  SafeWriteOptions package_options;

 private:
  friend struct detail::BuilderAccess;

  Json lookup_score(const std::string& question_type, const std::string& question_id = "") const;

  // Steps of build().
  void write_skeleton();
  void collect_media();
  void build_document();
  std::pair<std::string, bool> package(const std::string& output_path);
  void cleanup();
  void update_doc_rels();

  std::optional<MediaEntry> resolve_media_from_question_cache(const QuestionItem& qitem, const std::string& rid) const;
  std::optional<MediaEntry> resolve_media_cached(const std::string& source_db, const std::string& rid,
                                                 const std::string& qid) const;
  std::optional<MediaEntry> fallback_resolve_from_cache(const std::string& rid);
  std::optional<MediaEntry> resolve_by_filename(const std::string& filename) const;

  // The key under which the i-th question's parsed elements and relationship
  // map are kept: its question key, made unique when an earlier item of the
  // paper has the same key (two banks may hold the same question id).
  std::string layout_key(size_t index) const;
  void compute_layout_keys();

  // State of one build.
  MediaMap media_map_;
  PackageParts package_;  // the paper's parts while it is built
  std::map<std::string, RidMapping> rid_remapping_;
  ProgressFn on_progress_;
  std::vector<QuestionItem*> questions_;
  int next_rid_ = 100;
  std::vector<std::string> warnings_;
  ExternalMedia external_media_;
  QuestionMediaCache question_media_cache_;
  size_t media_fallback_index_ = 0;
  std::set<std::string> dead_rids_;
  std::map<std::string, ParsedFragments> parsed_elements_;
  bool use_template_ = false;
  std::map<std::string, std::string> en_type_labels_;
  std::vector<std::string> layout_keys_;
};

namespace detail {
struct BuilderAccess {
  static Json lookup_score(const ExamDocumentBuilder& b, const std::string& question_type,
                           const std::string& question_id = "") {
    return b.lookup_score(question_type, question_id);
  }
  static const MediaMap& media_map(const ExamDocumentBuilder& b) { return b.media_map_; }
  static const PackageParts& package(const ExamDocumentBuilder& b) { return b.package_; }
  static std::map<std::string, RidMapping>& rid_remapping(ExamDocumentBuilder& b) { return b.rid_remapping_; }
};
}  // namespace detail

}  // namespace larkspan::word_gen
