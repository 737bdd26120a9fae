// The images of questions, stored in the bank file (question_media) by the
// relationship id that the question's fragments use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "larkspan/db/bank.h"
#include "larkspan/db/connection.h"

namespace larkspan::db {

struct QuestionMediaItem {
  std::string rid;       // relationship id, e.g. "rId4"; unique within one question
  std::string filename;  // last segment of the image's part name
  std::string data;      // the image bytes, unchanged
};

struct MediaFile {
  std::string filename;
  std::string data;
  bool operator==(const MediaFile&) const = default;
};

// rid -> (filename, data) of one question.
using QuestionMedia = std::map<std::string, MediaFile>;

// Stores every item for the question (an existing rid is replaced; a rid listed
// twice is written twice and both count) in one transaction, all or nothing,
// and returns the number written. An empty list returns 0 without opening the
// bank. With `conn` the call runs its own transaction on it and leaves it open;
// when the caller holds an open transaction there, the items join it instead
// (a savepoint: all or nothing, committed with the caller's transaction). A
// question id that names no question raises IntegrityError.
int64_t add_question_media_batch(Bank& bank, const std::string& question_id,
                                 const std::vector<QuestionMediaItem>& media_items);
int64_t add_question_media_batch(const std::filesystem::path& db_path, const std::string& question_id,
                                 const std::vector<QuestionMediaItem>& media_items, Connection* conn = nullptr);

// The images of one question; empty for none or an unknown id.
QuestionMedia get_question_media(Bank& bank, const std::string& question_id);
QuestionMedia get_question_media(const std::filesystem::path& db_path, const std::string& question_id);

// question id -> its images, for the questions that have any. An empty list
// returns at once without opening the bank.
std::map<std::string, QuestionMedia> get_questions_media_batch(Bank& bank,
                                                               const std::vector<std::string>& question_ids);
std::map<std::string, QuestionMedia> get_questions_media_batch(const std::filesystem::path& db_path,
                                                               const std::vector<std::string>& question_ids);

// The same map without the image bytes (each MediaFile's data is empty): only
// the relationship ids and file names are read, for pages that link to the
// images instead of carrying them.
std::map<std::string, QuestionMedia> get_questions_media_names(Bank& bank,
                                                               const std::vector<std::string>& question_ids);
std::map<std::string, QuestionMedia> get_questions_media_names(const std::filesystem::path& db_path,
                                                               const std::vector<std::string>& question_ids);

// Deletes the images of a question and returns the number deleted. Without
// `conn` it commits and closes; with `conn` the deletion belongs to the
// caller's transaction (nothing is committed or closed).
int64_t delete_question_media(Bank& bank, const std::string& question_id);
int64_t delete_question_media(const std::filesystem::path& db_path, const std::string& question_id,
                              Connection* conn = nullptr);

}  // namespace larkspan::db
