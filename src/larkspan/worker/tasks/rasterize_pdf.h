// Task handler of "rasterize_pdf": turns a PDF into an image-only PDF, one
// JPEG image per page at the asked resolution, pages the size of the source
// pages. Parameters: pdf_path, output_path, dpi (default 200).
#pragma once

#include "larkspan/common/json.h"

namespace larkspan::worker::tasks::rasterize_pdf {

// Largest page image allowed, in pixels; a resolution that would make a page
// larger is refused.
inline constexpr double kMaxPagePixels = 150e6;

Json handle(const Json& task);

}  // namespace larkspan::worker::tasks::rasterize_pdf
