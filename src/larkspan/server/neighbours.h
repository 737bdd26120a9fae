// The services of other modules that the server's own routes call, gathered
// in one place. A service whose module is not part of this build yet throws
// NotAvailable, which the dispatcher answers with 501 NOT_IMPLEMENTED
// "该功能尚未提供" instead of a pretended success.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "larkspan/common/errors.h"
#include "larkspan/common/json.h"

namespace larkspan::server {

class NotAvailable : public Error {
 public:
  using Error::Error;
};

namespace nb {

std::filesystem::path data_dir();
bool is_frozen();
void ensure_user_config_db();

std::optional<std::string> get_setting(const std::string& key);
std::map<std::string, std::string> get_all_settings();
void set_setting(const std::string& key, const std::string& value);

Json add_task(const std::string& task_type, const Json& params);
std::optional<Json> get_task(const std::string& task_id);
void update_task_result(const std::string& task_id, const Json& result, const std::string& status);
// Marks running tasks whose recorded worker process has ended as error
// (only `task_id` when given); returns the ids marked.
std::vector<std::string> fail_tasks_of_lost_workers(const std::optional<std::string>& task_id = std::nullopt);

void create_basket_db(const std::filesystem::path& path);

int64_t count_change_logs(const std::string& db, const std::optional<std::string>& table_name,
                          const std::optional<std::string>& record_id);
Json list_change_logs(const std::string& db, const std::optional<std::string>& table_name,
                      const std::optional<std::string>& record_id, int64_t limit, int64_t offset);
int64_t cleanup_change_logs(const std::string& db, const std::optional<std::string>& before_date);

// Relationship ids named by r:embed / r:id attributes, in order, repeats kept.
std::vector<std::string> extract_rids_from_opc(const std::string& opc_xml);
// <temp folder>/<prefix>_<12 hex digits>.docx; creates nothing.
std::string make_temp_docx_path(const std::string& prefix);
void wrap_xml_in_docx(const std::string& xml, const std::string& output_path);
std::string opc_content_to_html_with_mathml(const std::string& opc, const std::string& question_id,
                                            const std::string& db_path,
                                            const std::optional<std::map<std::string, std::string>>& rels_map,
                                            const std::optional<std::map<std::string, std::string>>& media_map);

// Starts `larkspan-worker` with the arguments (see the launcher). Throws
// FileNotFoundError / Error for a start failure the launcher reports.
void spawn_worker(const std::vector<std::string>& args, double timeout_seconds);

}  // namespace nb
}  // namespace larkspan::server
