// The PDF page renderer module: poppler renders, libturbojpeg encodes,
// libharu writes the image-only PDF.
#include "larkspan/pdf_render/renderer.h"

#include <hpdf.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <turbojpeg.h>

#include <stdexcept>
#include <utility>

namespace larkspan::pdf_render {
namespace {

// Compresses the BGR image at quality 90 with 4:2:0 colour subsampling and returns the bytes as an
// owned copy. The image must be in bgr24, the format the PopplerDocument constructor sets, because
// TJPF_BGR is fixed here.
std::string encode_jpeg(const poppler::image& img) {
  tjhandle tj = tjInitCompress();
  if (!tj) throw std::runtime_error("无法初始化 JPEG 编码器");
  // A null buffer makes tjCompress2 allocate the output itself, so it has to be released with
  // tjFree after the copy.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj, reinterpret_cast<const unsigned char*>(img.const_data()), img.width(),
                       img.bytes_per_row(), img.height(), TJPF_BGR, &out, &size, TJSAMP_420, 90, 0);
  std::string bytes;
  if (rc == 0) bytes.assign(reinterpret_cast<char*>(out), size);
  // The message must be copied before tjDestroy, since its text belongs to the handle.
  std::string err = rc == 0 ? "" : tjGetErrorStr2(tj);
  tjFree(out);
  tjDestroy(tj);
  if (rc != 0) throw std::runtime_error("JPEG 编码失败: " + err);
  return bytes;
}

class PopplerDocument : public Document {
 public:
  explicit PopplerDocument(std::unique_ptr<poppler::document> doc) : doc_(std::move(doc)) {
    renderer_.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer_.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    renderer_.set_paper_color(0xFFFFFFFF);
    renderer_.set_image_format(poppler::image::format_bgr24);
  }
  bool is_locked() const override { return doc_->is_locked(); }
  int pages() const override { return doc_->pages(); }

  // page_rect does not take the page's rotation into account, so a 595 x 842 box on a landscape
  // page comes back as {842, 595}. An upside-down page keeps its sides and needs no swap.
  std::pair<double, double> page_size(int index) const override {
    std::unique_ptr<poppler::page> page = load(index);
    poppler::rectf box = page->page_rect(poppler::crop_box);
    double w = box.width(), h = box.height();
    auto orient = page->orientation();
    if (orient == poppler::page::landscape || orient == poppler::page::seascape) std::swap(w, h);
    return {w, h};
  }

  // Width and height are pixels cut from the page's top left corner at this dpi; they do not scale
  // the page. A 595 point wide page at 144 dpi needs width 1190, and a smaller value crops it.
  PageImage render_jpeg(int index, int dpi, int width, int height) const override {
    std::unique_ptr<poppler::page> page = load(index);
    poppler::image img = renderer_.render_page(page.get(), dpi, dpi, 0, 0, width, height);
    if (!img.is_valid()) throw std::runtime_error("渲染结果无效");
    return PageImage{img.width(), img.height(), encode_jpeg(img)};
  }

 private:
  std::unique_ptr<poppler::page> load(int index) const {
    // create_page hands over ownership of a raw pointer, which is null on failure.
    std::unique_ptr<poppler::page> page(doc_->create_page(index));
    if (!page) throw std::runtime_error("无法加载页面");
    return page;
  }

  std::unique_ptr<poppler::document> doc_;
  poppler::page_renderer renderer_;
};

struct HpdfError {
  HPDF_STATUS code = 0;
};

// libharu calls this and then carries on, so callers must look at the code themselves. Only the
// first code is kept, because later errors may merely follow from it.
void hpdf_error_handler(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user) {
  auto* e = static_cast<HpdfError*>(user);
  if (!e->code) e->code = error_no;
  (void)detail_no;
}

class PopplerRenderer : public Renderer {
 public:
  std::unique_ptr<Document> open(const std::string& pdf_path) const override {
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdf_path));
    // A password-protected file still yields a document, so callers have to ask is_locked() before
    // using its pages.
    if (!doc) return nullptr;
    return std::make_unique<PopplerDocument>(std::move(doc));
  }

  bool write_image_pdf(const std::vector<PageImage>& pages, const std::string& path, int dpi,
                       unsigned long& save_error) const override {
    // The handler writes through this address, so it is declared before the guard and outlives the
    // PDF object.
    HpdfError err;
    HPDF_Doc pdf = HPDF_New(hpdf_error_handler, &err);
    if (!pdf) throw std::runtime_error("无法创建 PDF 文档");
    std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, void (*)(HPDF_Doc)> guard(pdf, HPDF_Free);
    HPDF_SetInfoAttr(pdf, HPDF_INFO_PRODUCER, "Larkspan");
    for (const auto& p : pages) {
      HPDF_Image image = HPDF_LoadJpegImageFromMem(pdf, reinterpret_cast<const HPDF_BYTE*>(p.jpeg.data()),
                                                   static_cast<HPDF_UINT>(p.jpeg.size()));
      if (!image || err.code) throw std::runtime_error("无法嵌入页面图像 (错误码 " + std::to_string(err.code) + ")");
      HPDF_Page page = HPDF_AddPage(pdf);
      // Pixels become points at 72 per inch: 1190 pixels at 144 dpi give 595 points. dpi must not
      // be zero.
      double w = p.width * 72.0 / dpi, h = p.height * 72.0 / dpi;
      HPDF_Page_SetWidth(page, static_cast<HPDF_REAL>(w));
      HPDF_Page_SetHeight(page, static_cast<HPDF_REAL>(h));
      HPDF_Page_DrawImage(page, image, 0, 0, static_cast<HPDF_REAL>(w), static_cast<HPDF_REAL>(h));
      // One check covers every call since HPDF_AddPage, because the recorded code stays set.
      if (err.code) throw std::runtime_error("无法写入页面 (错误码 " + std::to_string(err.code) + ")");
    }
    bool saved = HPDF_SaveToFile(pdf, path.c_str()) == HPDF_OK && !err.code;
    save_error = err.code;
    return saved;
  }
};

}  // namespace
}  // namespace larkspan::pdf_render

extern "C" const larkspan::pdf_render::Renderer* larkspan_pdf_renderer() {
  // Built on the first call and kept until the process ends; callers must not delete it.
  static const larkspan::pdf_render::PopplerRenderer renderer;
  return &renderer;
}
