// The records that cross into and out of the exam paper writer.
//
// ExamConfig       options of one paper
// QuestionItem     one basket question ready for assembly; `number` is written
//                  by the layout while the paper is built
// GenerateResult   outcome of one generation
//
// Points (scores) are JSON numbers and keep their kind: an integer stays an
// integer, a floating-point value stays floating-point.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "larkspan/common/json.h"

namespace larkspan::word_gen {

// Configuration for exam paper generation.
struct ExamConfig {
  std::string title;
  std::string subtitle;
  std::string description;
  bool include_answer = true;
  bool include_analysis = true;
  std::string answer_position = "end";
  std::string analysis_position = "end";
  std::string numbering_mode = "by_type";
  Json scores = Json::object();               // type key or Chinese label -> points
  Json per_question_scores = Json::object();  // question key -> points
  std::string template_path;
  bool reserve_answer_space = true;
  std::string created_by = "system";

  // Reads the twelve option keys of a string-keyed map (missing keys keep
  // their defaults; `created_by` is not read). Throws ValueError when `data`
  // is not a map. A null text option reads as the empty text.
  static ExamConfig from_dict(const Json& data);
};

// A single question item from the basket, ready for assembly.
struct QuestionItem {
  std::string id;
  std::string question_id;
  std::string source_db;
  std::string question_type;
  int64_t sort_order = 0;
  std::string stem_opc;
  std::string answer_opc;
  std::string analysis_opc;
  std::string number;

  // `question_id` when non-empty, otherwise `id`.
  const std::string& key() const { return question_id.empty() ? id : question_id; }
};

// Result of exam paper generation.
struct GenerateResult {
  bool success = false;
  std::string output_path;
  int64_t total_questions = 0;
  int64_t media_files_copied = 0;
  int64_t dead_rids_count = 0;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
};

// A small insertion-ordered map: the order of entries is part of what the
// writer produces (relationship order, warning texts).
template <typename V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  const V* find(const std::string& key) const {
    for (const auto& e : items_) {
      if (e.first == key) return &e.second;
    }
    return nullptr;
  }
  V* find(const std::string& key) {
    for (auto& e : items_) {
      if (e.first == key) return &e.second;
    }
    return nullptr;
  }
  bool contains(const std::string& key) const { return find(key) != nullptr; }
  // Inserts or replaces in place.
  void set(const std::string& key, V value) {
    if (V* v = find(key)) {
      *v = std::move(value);
    } else {
      items_.emplace_back(key, std::move(value));
    }
  }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }

 private:
  std::vector<value_type> items_;
};

// (file name, bytes) of one image.
using MediaEntry = std::pair<std::string, std::string>;
// relationship id -> image, in insertion order.
using MediaMap = OrderedMap<MediaEntry>;
// question key -> that question's stored images by relationship id.
using QuestionMediaCache = std::map<std::string, MediaMap>;
// image file name (or a path ending in one) -> bytes; iterated in sorted-name order.
using ExternalMedia = std::map<std::string, std::string>;
// Progress: integer percentage and a Chinese message, called on the building thread.
using ProgressFn = std::function<void(int, const std::string&)>;

}  // namespace larkspan::word_gen
