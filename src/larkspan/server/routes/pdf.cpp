/*
 * Checks a rasterisation request, stores it as a task row and starts a worker that is given only
 * the task id. The paths and the resolution therefore reach the worker through the stored
 * parameters, not its command line. The checks run before the row is added, so a refused request
 * leaves no task behind. Storage and worker start fail separately, each with its own answer.
 */
#include "larkspan/server/routes/pdf.h"

#include <cmath>
#include <filesystem>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/common/value.h"
#include "larkspan/db/file_head.h"
#include "larkspan/db/tasks.h"
#include "larkspan/launcher/worker_launcher.h"
#include "larkspan/platform/write_target.h"
#include "larkspan/server/path_guard.h"
#include "larkspan/server/routes/task_start.h"

namespace larkspan::server::routes {

namespace fs = std::filesystem;

namespace {
std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.server.routes.pdf"); }

// Converts a JSON value to an integer by type: true gives 1, 150.9 is cut to 150, and " 300 "
// gives 300, while "150.9" as text throws. Text is held to 18 characters, sign included, so stoll
// cannot overflow. Null, arrays and objects reach the final throw. The sign of the result is left
// to the caller.
int64_t dpi_of(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) throw ValueError("cannot convert float to integer");
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    std::string t = str::trim_ascii(v.get<std::string>());
    size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    bool ok = i < t.size() && t.size() <= 18;
    for (size_t k = i; k < t.size(); ++k) ok = ok && t[k] >= '0' && t[k] <= '9';
    if (!ok) throw ValueError("invalid literal for int() with base 10: '" + v.get<std::string>() + "'");
    return std::stoll(t);
  }
  throw ValueError("dpi 必须是整数");
}
}  // namespace


void PdfRoutes::pdf_rasterize(const RouteArgs&) {
  Json body = try_read_body();
  if (!body.is_object()) throw ValueError("请求体必须是 JSON 对象");
  const Json pdf = value::get_or(body, "pdf_path", Json(""));
  const Json out = value::get_or(body, "output_path", Json(""));
  if (!value::truthy(pdf)) return send_error("INVALID_PARAMETER", "缺少 pdf_path");
  if (!value::truthy(out)) return send_error("INVALID_PARAMETER", "缺少 output_path");
  // The default applies only when the key is absent; an explicit null is passed on and refused by
  // dpi_of.
  Json dpi = body.contains("dpi") ? body["dpi"] : Json(200);
  Json params = Json::object();
  params["pdf_path"] = pdf;
  params["output_path"] = out;
  params["dpi"] = dpi_of(dpi);
  // The truthy checks above let a value such as 5 or true through, so the type is settled here
  // before the paths are read as strings.
  if (!out.is_string() || !pdf.is_string()) throw ValueError("路径必须是文本");
  // The worker writes output_path: never over the programs or the databases.
  if (is_protected_path(out.get<std::string>())) return send_error("FORBIDDEN", "不允许写入该路径", 403);
  // What the task would refuse at once is refused here, before a task is
  // queued for it (the task's own words).
  std::error_code ec;
  const std::string pdf_text = pdf.get<std::string>(), out_text = out.get<std::string>();
  // With the error_code overload a path that cannot be examined counts as missing instead of
  // raising a filesystem error.
  if (!fs::is_regular_file(pdf_text, ec)) throw ValueError("源 PDF 不存在: " + pdf_text);
  // The worker holds the configuration database open: it never reads a
  // database as a document.
  if (db::is_sqlite_file(pdf_text)) return send_error("FORBIDDEN", "不允许读取该路径", 403);
  // Tested after conversion, so 0.9, which became 0, is refused along with false and negative
  // numbers.
  if (params["dpi"].get<int64_t>() <= 0) throw ValueError("DPI 必须为正整数: " + std::to_string(params["dpi"].get<int64_t>()));
  if (fs::is_directory(out_text, ec)) throw ValueError("输出路径是一个文件夹: " + out_text);
  // A pipe or device there would be replaced by the PDF (the worker checks
  // again before it writes).
  platform::check_write_target(out_text);
  std::string task_id;
  try {
    Json row = db::add_task("rasterize_pdf", params);
    // A row without an id leaves this empty, which is answered after the try block, since no
    // worker can be started without one.
    task_id = row.is_object() && row.contains("id") ? value::text_of(row["id"]) : "";
  } catch (const std::exception& e) {
    log()->error("创建 rasterize_pdf 任务失败\n{}", e.what());
    if (send_storage_fault(e)) return;
    return send_error("DATABASE_ERROR", std::string("创建任务失败: ") + e.what());
  }
  if (task_id.empty()) return send_error("DATABASE_ERROR", "任务创建后未返回 ID");
  try {
    launcher::spawn_worker({"--task-id", task_id}, 120);
  } catch (const std::exception& e) {
    // The task row already exists at this point. A refusal that answer_task_refusal has answered
    // ends the request; otherwise the start failure is logged and reported.
    if (answer_task_refusal(*this, task_id)) return;
    log()->error("Worker spawn failed for rasterize_pdf task {}: {}", task_id, e.what());
    return send_worker_start_failure(*this, e);
  }
  log()->info("PDF 栅格化任务已创建: {} -> {} (task={})", pdf.get<std::string>(), out.get<std::string>(),
              task_id.substr(0, 8));
  Json d = Json::object();
  d["task_id"] = task_id;
  // Success means the worker was started, not that the PDF is written; the client gets the full
  // id, the log its first 8 characters.
  send_success(d, "PDF 栅格化任务已创建");
}

}  // namespace larkspan::server::routes
