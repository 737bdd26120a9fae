// Question routes: list, search and filters, detail and images, create, edit,
// delete and batch edits, usage records, the add-in's batch import, the Word
// import and preview tasks and the Word templates for writing a question.
//
// Every handler answers exactly once through the envelope writers of
// RequestContext (or, for an image, a raw answer) and keeps no state between
// requests; each store call opens and closes its own bank connection, except
// the batch import, which keeps one connection for the whole batch.
//
// Banks named by a request must be ".lqbx" files. Routes that only read or
// change existing questions never create a bank: a path naming no file is
// answered 404 BANK_NOT_FOUND. Only create and the two imports make a missing
// bank.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/common/json.h"
#include "larkspan/db/bank.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/media.h"
#include "larkspan/launcher/worker_launcher.h"
#include "larkspan/server/request_context.h"

namespace larkspan::server::routes {

class QuestionRoutes : public RequestContext {
 public:
  using RequestContext::RequestContext;
  // list and filters
  void question_list(const RouteArgs& args);
  void question_types(const RouteArgs& args);
  void question_difficulties(const RouteArgs& args);
  void question_count(const RouteArgs& args);
  // detail and images
  void question_detail(const RouteArgs& args);
  void question_media(const RouteArgs& args);
  // create, edit, delete
  void question_delete(const RouteArgs& args);
  void question_create(const RouteArgs& args);
  void question_edit(const RouteArgs& args);
  void question_batch_delete(const RouteArgs& args);
  void question_batch_edit(const RouteArgs& args);
  // Word import and templates
  void question_import(const RouteArgs& args);
  void question_template(const RouteArgs& args);
  void question_template_sync(const RouteArgs& args);
  void question_edit_template(const RouteArgs& args);
  void question_parse_docx(const RouteArgs& args);
  // usage
  void question_usage(const RouteArgs& args);
  void usage_stats(const RouteArgs& args);
  void usage_export(const RouteArgs& args);
  void usage_cleanup(const RouteArgs& args);
  // batch import from the add-in
  void question_batch_import(const RouteArgs& args);

  // Knowledge-point names ("函数；导数, 极限") -> ids through the bank's name
  // map; never fails (an unreadable tree gives an empty list).
  static std::vector<std::string> resolve_knowledge_text(db::Bank& bank,
                                                          const std::string& knowledge_text);

  // Stores the images that a question's fragments reference: each rId is
  // resolved through `rels_map` to a file name and its bytes taken from
  // `media_map`. Returns the number stored. Store failures propagate.
  static int64_t store_question_media(const std::string& db_path, const std::string& question_uuid,
                                       const std::string& stem_opc, const std::string& answer_opc,
                                       const std::string& analysis_opc, const std::string& full_opc,
                                       const std::map<std::string, std::string>& media_map,
                                       const std::map<std::string, std::string>& rels_map,
                                       const std::function<std::vector<std::string>(std::string_view)>& extract_rids_fn,
                                       db::Connection* conn);

 private:
  // The bank of a read route (query db_path, else the active bank), checked
  // for reading (refuse_bank): sends the error and returns no value when
  // there is none or nothing is there; a path that names no bank throws.
  std::optional<std::string> read_bank(const RouteArgs& args, std::string_view no_bank_code,
                                       std::string_view no_bank_message, int no_bank_status);
  // The bank of a body route (body db_path when truthy, else the active bank).
  std::optional<std::string> body_bank(const Json& body);
  // The raw answer of the image route: the picture's bytes and their type.
  void send_picture(const db::MediaFile& picture);
};

// Question-type key or display name -> the shown name ("未知" for empty).
std::string display_question_type(const std::optional<std::string>& type_name);
// Plain-text preview (at most 200 characters) of a question map.
std::string make_preview_text(const Json& q);
// Percent-encoding of a bank path for image links: everything but ASCII
// letters, digits and "_.-~" is encoded, from the UTF-8 bytes.
std::string quote_db_path(std::string_view path);
// "/api/questions/<id>/media/<rid>?db_path=<encoded bank>".
std::string media_url(const std::string& question_id, const std::string& rid, const std::string& db_path);
// Content-Type of a stored image by its file-name extension.
std::string media_content_type(std::string_view filename);
// True for a bank path ending in ".lqbx" in any letter case.
bool is_bank_path(std::string_view path);

// A row of a list answer written as JSON text, byte for byte what the
// row's Json with `extras` set on it writes: the columns in the query's
// order (a repeated name in its first place with its last value), each
// extra (a name and its JSON text) taking the place of a column of the same
// name, the others after the columns in their order.
struct RowExtra {
  std::string_view name;
  std::string text;
};
void append_row_json(std::string& out, const db::Row& row, const std::vector<RowExtra>& extras);
// A column of a row by name, the last one when the query repeats it (as the
// row's Json keeps it); nullptr when absent. The text of that column, or
// nullptr when it holds none.
const db::Value* row_column(const db::Row& row, std::string_view name);
const std::string* row_column_text(const db::Row& row, std::string_view name);

// Reads the task row every `poll_seconds` until it is "done" or "error" or
// the time-out passes; then reads once more. No value when no row exists.
// Given the task's worker process, first waits for that process to end (the
// worker has written its row by then), so the answer is not held back by
// the poll step.
std::optional<Json> wait_worker_task(const std::string& task_id, double timeout = 300.0,
                                      double poll_seconds = 0.5, const launcher::WorkerProcess& worker = nullptr);

// Media and relationship maps of a source document through the worker task
// extract_opc_media (120 s); no value when the extraction failed.
struct ExtractedMedia {
  std::map<std::string, std::string> media_map;  // file name -> bytes
  std::map<std::string, std::string> rels_map;   // rId -> target
};
std::optional<ExtractedMedia> run_worker_extract_media(const Json& params);

// The pre-filled template body of one stored question, and the knowledge
// point names it shows.
std::string build_question_edit_template_xml(const Json& q, db::Bank& bank);
std::string resolve_knowledge_point_names(const Json& q, db::Bank& bank);

}  // namespace larkspan::server::routes
