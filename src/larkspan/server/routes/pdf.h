// Queues the rasterisation of a PDF into an image-only PDF (run by a task
// worker) and answers the task id at once.
#pragma once

#include "larkspan/server/request_context.h"

namespace larkspan::server::routes {

class PdfRoutes : public RequestContext {
 public:
  using RequestContext::RequestContext;
  // body {pdf_path, output_path, dpi = 200}
  void pdf_rasterize(const RouteArgs& args);
};

}  // namespace larkspan::server::routes
