// Exam routes: queue a paper from the basket (compose), an automatic exam or
// an automatic selection as worker tasks, and list the basket's exam history.
#pragma once

#include <string>

#include "larkspan/common/json.h"
#include "larkspan/server/request_context.h"

namespace larkspan::server::routes {

class ExamRoutes : public RequestContext {
 public:
  using RequestContext::RequestContext;
  void exam_compose(const RouteArgs& args);
  void exam_auto(const RouteArgs& args);
  void exam_auto_select(const RouteArgs& args);
  void exam_history(const RouteArgs& args);

 private:
  // Inserts the task row, starts the worker and answers the ticket (or 503).
  void queue_task(const std::string& task_type, const Json& params, double timeout_seconds,
                  const std::string& message);
};

// <data dir>/data/exam_temp, created when missing (a failure is only logged).
std::string get_exam_temp_dir();

// The body's output_dir when given; else the exam temp folder for save_mode
// "interactive"; else the setting exam_output_dir, or "".
std::string resolve_output_dir(const Json& body);

// recent_unused_days as an integer: numbers lose their fraction toward zero,
// true/false give 1/0, text of decimal digits with an optional sign (blanks
// around allowed) is parsed. Other text: ValueError; null, lists and maps: Error.
int64_t recent_unused_days_value(const Json& v);

}  // namespace larkspan::server::routes
