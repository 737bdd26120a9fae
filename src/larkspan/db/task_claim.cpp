#include "larkspan/db/task_claim.h"

#include "larkspan/db/conn_cache.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/store.h"
#include "larkspan/db/user_config.h"

namespace larkspan::db {

std::optional<Json> claim_task_by_id(const std::string& task_id, const std::filesystem::path& db_path) {
  ensure_user_config_db(db_path);
  ConnectionLease lease =
      _lease_conn(_resolve_user_config_path(db_path), {.create = true, .synchronous_normal = true});
  Connection& conn = *lease;
  auto rows = conn.query(
      "UPDATE tasks SET status = 'running', updated_at = ? WHERE id = ? AND status = 'pending' RETURNING *",
      {Value(_now_iso()), Value(task_id)});
  conn.commit();
  if (rows.empty()) return std::nullopt;
  return rows.front().to_json();
}

}  // namespace larkspan::db
