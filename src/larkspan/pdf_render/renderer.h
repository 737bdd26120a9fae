// The PDF page renderer, built as a module of its own (larkspan_pdf_render.so
// beside the programs) and loaded only by a task that renders PDF pages, so
// that no other program or task start pays for loading the PDF, JPEG and PDF
// writing libraries.
//
// The module exports one C function, kEntryPoint, returning the process-wide
// Renderer. Everything crossing the boundary is plain C++ of the standard
// library; failures are std::runtime_error with a Chinese message.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace larkspan::pdf_render {

// One page image, JPEG-compressed.
struct PageImage {
  int width = 0, height = 0;
  std::string jpeg;
};

// An open PDF document. poppler keeps state that all documents of a process
// share (its colour profiles among them) without guarding it: no two threads
// of a process may be inside the renderer at once, whatever their documents.
class Document {
 public:
  virtual ~Document() = default;
  virtual bool is_locked() const = 0;
  virtual int pages() const = 0;
  // The page's crop box in points, width and height swapped for a page turned
  // sideways. Throws when the page cannot be loaded.
  virtual std::pair<double, double> page_size(int index) const = 0;
  // Renders the page at `dpi` into a white w x h image and encodes it as JPEG.
  virtual PageImage render_jpeg(int index, int dpi, int width, int height) const = 0;
};

class Renderer {
 public:
  virtual ~Renderer() = default;
  // No value when the file is not a readable PDF document.
  virtual std::unique_ptr<Document> open(const std::string& pdf_path) const = 0;
  // Writes an image-only PDF, one page per image, each page the image's size
  // at `dpi`, to `path` (the caller renames it into place). False when the
  // file could not be saved, with the writer's error code (0 when it gave
  // none) in `save_error`; a page that cannot be added throws.
  virtual bool write_image_pdf(const std::vector<PageImage>& pages, const std::string& path, int dpi,
                               unsigned long& save_error) const = 0;
};

// The module's exported function: `const Renderer* larkspan_pdf_renderer()`.
inline constexpr const char* kEntryPoint = "larkspan_pdf_renderer";
inline constexpr const char* kModuleFile = "larkspan_pdf_render.so";
using EntryFn = const Renderer* (*)();

}  // namespace larkspan::pdf_render
