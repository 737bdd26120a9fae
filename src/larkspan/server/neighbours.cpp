#include "larkspan/server/neighbours.h"

#include "larkspan/db/task_claim.h"

#include "larkspan/db/change_log.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/db/settings.h"
#include "larkspan/db/task_claim.h"
#include "larkspan/db/tasks.h"
#include "larkspan/db/user_config.h"
#include "larkspan/platform/paths.h"
#include "larkspan/worker/tasks/helpers.h"

// Services whose modules are still missing from the build answer
// NotAvailable; flip the switch when the module lands.
#define LARKSPAN_SERVER_HAVE_BASKET 1
// This switch governs two services that behave differently at 0: spawn_worker throws NotAvailable,
// while is_frozen still answers, through the db module.
#define LARKSPAN_SERVER_HAVE_LAUNCHER 1
#define LARKSPAN_SERVER_HAVE_WRAP_XML 1
#define LARKSPAN_SERVER_HAVE_HTML_RENDER 1

#if LARKSPAN_SERVER_HAVE_BASKET
#include "larkspan/db/basket.h"
#endif
#if LARKSPAN_SERVER_HAVE_LAUNCHER
#include "larkspan/launcher/packaging.h"
#include "larkspan/launcher/worker_launcher.h"
#endif
#if LARKSPAN_SERVER_HAVE_WRAP_XML
#include "larkspan/word_gen/skeleton.h"
#endif
#if LARKSPAN_SERVER_HAVE_HTML_RENDER
#include "larkspan/opc/html_render.h"
#endif

namespace larkspan::server::nb {

namespace {
// noreturn lets a function with a result, such as opc_content_to_html_with_mathml, end in this
// call without a return statement. maybe_unused covers the build where all switches are 1 and no
// branch calls it.
[[noreturn, maybe_unused]] void missing(const char* what) { throw NotAvailable(std::string("not built yet: ") + what); }
}  // namespace

std::filesystem::path data_dir() { return db::get_data_dir(); }

bool is_frozen() {
#if LARKSPAN_SERVER_HAVE_LAUNCHER
  return launcher::is_frozen();
#else
  // A yes/no question can be answered without the launcher, so this branch falls back instead of
  // throwing.
  return db::_is_packaged_run();
#endif
}

void ensure_user_config_db() { db::ensure_user_config_db(); }

std::optional<std::string> get_setting(const std::string& key) { return db::get_setting(key); }
std::map<std::string, std::string> get_all_settings() { return db::get_all_settings(); }
void set_setting(const std::string& key, const std::string& value) { db::set_setting(key, value); }

Json add_task(const std::string& task_type, const Json& params) { return db::add_task(task_type, params); }
std::optional<Json> get_task(const std::string& task_id) { return db::get_task(task_id); }
std::vector<std::string> fail_tasks_of_lost_workers(const std::optional<std::string>& task_id) {
  // The task id is the second argument here; the first is left at its empty value. With nullopt
  // the sweep is not narrowed to one task.
  return db::fail_tasks_of_lost_workers({}, task_id);
}
void update_task_result(const std::string& task_id, const Json& result, const std::string& status) {
  db::update_task_result(task_id, result, status);
}

// The parameter is marked maybe_unused because the branch for a switch at 0 does not read it; the
// other switched wrappers do the same.
void create_basket_db([[maybe_unused]] const std::filesystem::path& path) {
#if LARKSPAN_SERVER_HAVE_BASKET
  db::create_basket_db(path);
#else
  missing("create_basket_db");
#endif
}

int64_t count_change_logs(const std::string& db, const std::optional<std::string>& table_name,
                          const std::optional<std::string>& record_id) {
  return db::count_change_logs(db, table_name, record_id);
}
Json list_change_logs(const std::string& db, const std::optional<std::string>& table_name,
                      const std::optional<std::string>& record_id, int64_t limit, int64_t offset) {
  return db::list_change_logs(db, table_name, record_id, limit, offset);
}
int64_t cleanup_change_logs(const std::string& db, const std::optional<std::string>& before_date) {
  return db::cleanup_change_logs(db, before_date);
}

std::vector<std::string> extract_rids_from_opc(const std::string& opc_xml) {
  return worker::tasks::extract_rids_from_opc(opc_xml);
}

std::string make_temp_docx_path(const std::string& prefix) { return worker::tasks::make_temp_docx_path(prefix); }

void wrap_xml_in_docx([[maybe_unused]] const std::string& xml, [[maybe_unused]] const std::string& output_path) {
#if LARKSPAN_SERVER_HAVE_WRAP_XML
  word_gen::wrap_xml_in_docx(xml, output_path);
#else
  missing("wrap_xml_in_docx");
#endif
}

std::string opc_content_to_html_with_mathml(
    [[maybe_unused]] const std::string& opc, [[maybe_unused]] const std::string& question_id,
    [[maybe_unused]] const std::string& db_path,
    [[maybe_unused]] const std::optional<std::map<std::string, std::string>>& rels_map,
    [[maybe_unused]] const std::optional<std::map<std::string, std::string>>& media_map) {
#if LARKSPAN_SERVER_HAVE_HTML_RENDER
  // The renderer takes the maps as pointers. They point into the caller's optionals, so nothing is
  // copied here and both must outlive the call. No map becomes null, whereas a map that is present
  // but empty still goes on as a pointer to an empty map.
  return opc::opc_content_to_html_with_mathml(opc, question_id, db_path, nullptr, rels_map ? &*rels_map : nullptr,
                                              media_map ? &*media_map : nullptr);
#else
  missing("opc_content_to_html_with_mathml");
#endif
}

void spawn_worker([[maybe_unused]] const std::vector<std::string>& args,
                  [[maybe_unused]] double timeout_seconds) {
#if LARKSPAN_SERVER_HAVE_LAUNCHER
  launcher::spawn_worker(args, timeout_seconds);  // the running child is left to the launcher's threads
#else
  missing("spawn_worker");
#endif
}

}  // namespace larkspan::server::nb
