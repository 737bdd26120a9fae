// Task handler of "rasterize_pdf": turns a PDF into an image-only PDF, one
// JPEG image per page at the asked resolution, pages the size of the source
// pages. Parameters: pdf_path, output_path, dpi (default 200).
//
// poppler keeps state that all documents of a process share (its colour
// profiles among them), so no two threads of a process ever render at once:
// the pages are rendered in parallel by render children, larkspan-worker
// processes started with kRenderPagesOption, each rendering its share of the
// pages on one thread and handing them back encoded on its standard output.
// The task's own process assembles the output.
#pragma once

#include <string>
#include <vector>

#include "larkspan/common/json.h"

namespace larkspan::worker::tasks::rasterize_pdf {

// Largest page image allowed, in pixels; a resolution that would make a page
// larger is refused.
inline constexpr double kMaxPagePixels = 150e6;

// At most this many render children per task.
inline constexpr unsigned kMaxRenderChildren = 4;

Json handle(const Json& task);

// The render child: `larkspan-worker --render-pdf-pages <pdf> <dpi> <first>
// <step>` renders pages first, first + step, ... (from 0) of the PDF and
// writes them to standard output, one frame each, in that order:
//   "P <page> <width> <height> <size>\n" and the page's JPEG bytes;
// or, for the first page that fails, after which it ends:
//   "F <page> <whole> <size>\n" and the failure's text, where <whole> is 1
//   when the text is the task's whole message (a refused resolution).
inline constexpr const char* kRenderPagesOption = "--render-pdf-pages";
// The child's program; `args` follow the option. 0 when every frame was
// written, 1 when the output went away, 2 for bad arguments.
int render_pages_main(const std::vector<std::string>& args);

}  // namespace larkspan::worker::tasks::rasterize_pdf
