// Queues the rasterisation of a PDF into an image-only PDF (run by a task
// worker) and answers the task id at once.
#pragma once

#include "larkspan/server/handler.h"

namespace larkspan::server::routes {

class PdfRoutes : public virtual HandlerCore {
 public:
  static void register_handlers(HandlerRegistry& r);

  // body {pdf_path, output_path, dpi = 200}
  void _pdf_rasterize(const RouteArgs& kw);
};

}  // namespace larkspan::server::routes
