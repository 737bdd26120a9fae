#include "larkspan/worker/tasks/rasterize_pdf.h"

#include <hpdf.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <turbojpeg.h>

#include <cmath>
#include <filesystem>
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <stdexcept>

#include "larkspan/common/logging.h"
#include "larkspan/common/value.h"
#include "larkspan/platform/replace_file.h"

namespace larkspan::worker::tasks::rasterize_pdf {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = logging::get_logger("larkspan.worker.rasterize_pdf");
  return log;
}

Json error(const std::string& message) { return Json{{"status", "error"}, {"message", message}}; }

// A page that would be larger than the pixel budget.
struct PixelBudget : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One rendered page, already JPEG-compressed (the raw bitmap is dropped as
// soon as it is encoded, so memory holds compressed pages only).
struct PageImage {
  int width = 0, height = 0;
  std::string jpeg;
};

std::string encode_jpeg(const poppler::image& img) {
  tjhandle tj = tjInitCompress();
  if (!tj) throw std::runtime_error("无法初始化 JPEG 编码器");
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj, reinterpret_cast<const unsigned char*>(img.const_data()), img.width(),
                       img.bytes_per_row(), img.height(), TJPF_BGR, &out, &size, TJSAMP_420, 90, 0);
  std::string bytes;
  if (rc == 0) bytes.assign(reinterpret_cast<char*>(out), size);
  std::string err = rc == 0 ? "" : tjGetErrorStr2(tj);
  tjFree(out);
  tjDestroy(tj);
  if (rc != 0) throw std::runtime_error("JPEG 编码失败: " + err);
  return bytes;
}

struct HpdfError {
  HPDF_STATUS code = 0;
};

void hpdf_error_handler(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user) {
  auto* e = static_cast<HpdfError*>(user);
  if (!e->code) e->code = error_no;
  (void)detail_no;
}

void write_pdf(const std::vector<PageImage>& pages, const fs::path& output, int dpi) {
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
    double w = p.width * 72.0 / dpi, h = p.height * 72.0 / dpi;
    HPDF_Page_SetWidth(page, static_cast<HPDF_REAL>(w));
    HPDF_Page_SetHeight(page, static_cast<HPDF_REAL>(h));
    HPDF_Page_DrawImage(page, image, 0, 0, static_cast<HPDF_REAL>(w), static_cast<HPDF_REAL>(h));
    if (err.code) throw std::runtime_error("无法写入页面 (错误码 " + std::to_string(err.code) + ")");
  }
  // Written beside the target and renamed, so a failure leaves an older file intact.
  try {
    platform::replace_file(output, [&](const fs::path& tmp) {
      if (HPDF_SaveToFile(pdf, tmp.string().c_str()) != HPDF_OK || err.code) {
        throw std::runtime_error("无法写入文件 " + output.string() + " (错误码 " + std::to_string(err.code) + ")");
      }
    });
  } catch (const fs::filesystem_error& e) {
    throw std::runtime_error("无法写入文件 " + output.string() + ": " + e.code().message());
  }
}

}  // namespace

Json handle(const Json& task) {
  auto it = task.find("params");
  std::string text = "{}";
  if (it != task.end()) {
    if (!it->is_string()) return error("无效的任务参数 JSON");
    text = it->get<std::string>();
  }
  Json params = loads_or_discarded(text);
  if (params.is_discarded()) return error("无效的任务参数 JSON");
  if (!params.is_object()) throw std::runtime_error("任务参数必须是 JSON 对象");

  std::string pdf_path = value::get_string(params, "pdf_path");
  std::string output_path = value::get_string(params, "output_path");
  int dpi = 200;
  if (params.contains("dpi") && !params["dpi"].is_null()) {
    dpi = static_cast<int>(value::to_int(params["dpi"], "dpi"));
  }

  std::error_code ec;
  if (pdf_path.empty() || !fs::is_regular_file(pdf_path, ec)) return error("源 PDF 不存在: " + pdf_path);
  if (output_path.empty()) return error("未指定 output_path");
  if (dpi <= 0) return error("DPI 必须为正整数: " + std::to_string(dpi));

  logger()->info("开始栅格化: {} → {} (DPI={})", pdf_path, output_path, dpi);

  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdf_path));
  if (!doc) return error("无法打开 PDF: 文件不是可读取的 PDF 文档");
  if (doc->is_locked()) return error("无法打开 PDF: 文档已加密，需要密码");
  int count = doc->pages();
  if (count <= 0) return error("PDF 没有页面");
  logger()->info("PDF 共 {} 页，开始逐页渲染...", count);

  // Pages are rendered on a few threads, each with a document of its own
  // (a document is not shared between threads); each page is encoded right
  // after it is rendered, so memory holds compressed pages only.
  const double scale = dpi / 72.0;
  std::vector<PageImage> pages(static_cast<size_t>(count));
  // Why a page failed; `whole` failures are reported as they are, others as
  // a render failure of that page.
  struct Failure {
    std::string text;
    bool whole = false;
  };
  std::vector<Failure> failures(static_cast<size_t>(count));
  std::vector<char> rendered(static_cast<size_t>(count), 0);
  std::atomic<int> next{0};
  std::atomic<int> first_failure{count};
  auto render_pages = [&] {
    std::unique_ptr<poppler::document> own(poppler::document::load_from_file(pdf_path));
    poppler::page_renderer renderer;
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    renderer.set_paper_color(0xFFFFFFFF);
    renderer.set_image_format(poppler::image::format_bgr24);
    while (true) {
      int i = next.fetch_add(1);
      if (i >= count || i > first_failure.load()) return;
      try {
        if (!own) throw std::runtime_error("无法打开 PDF");
        std::unique_ptr<poppler::page> page(own->create_page(i));
        if (!page) throw std::runtime_error("无法加载页面");
        poppler::rectf box = page->page_rect(poppler::crop_box);
        double wpt = box.width(), hpt = box.height();
        auto orient = page->orientation();
        if (orient == poppler::page::landscape || orient == poppler::page::seascape) std::swap(wpt, hpt);
        int w = static_cast<int>(std::ceil(wpt * scale - 1e-9));
        int h = static_cast<int>(std::ceil(hpt * scale - 1e-9));
        if (static_cast<double>(w) * h > kMaxPagePixels) {
          throw PixelBudget("分辨率过高: 第 " + std::to_string(i + 1) + " 页在 DPI=" + std::to_string(dpi) + " 时为 " +
                            std::to_string(w) + "x" + std::to_string(h) + " 像素，超过上限，请降低 DPI");
        }
        poppler::image img = renderer.render_page(page.get(), dpi, dpi, 0, 0, w, h);
        if (!img.is_valid()) throw std::runtime_error("渲染结果无效");
        pages[static_cast<size_t>(i)] = PageImage{img.width(), img.height(), encode_jpeg(img)};
        rendered[static_cast<size_t>(i)] = 1;
        logger()->debug("第 {}/{} 页渲染完成 ({}x{})", i + 1, count, img.width(), img.height());
      } catch (const PixelBudget& e) {
        failures[static_cast<size_t>(i)] = Failure{e.what(), true};
      } catch (const std::exception& e) {
        failures[static_cast<size_t>(i)] = Failure{e.what(), false};
      }
      if (!failures[static_cast<size_t>(i)].text.empty()) {
        int cur = first_failure.load();
        while (i < cur && !first_failure.compare_exchange_weak(cur, i)) {
        }
        return;
      }
    }
  };
  unsigned threads = std::min<unsigned>(std::max(1u, std::thread::hardware_concurrency()), 4u);
  threads = std::min<unsigned>(threads, static_cast<unsigned>(count));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(render_pages);
  render_pages();
  for (auto& t : pool) t.join();
  int failed = first_failure.load();
  if (failed < count) {
    const Failure& why = failures[static_cast<size_t>(failed)];
    if (why.whole) return error(why.text);
    return error("页面渲染失败 (第 " + std::to_string(failed + 1) + " 页): " + why.text);
  }
  doc.reset();

  try {
    fs::path out(output_path);
    if (out.has_parent_path()) fs::create_directories(out.parent_path());
    write_pdf(pages, out, dpi);
  } catch (const std::exception& e) {
    return error(std::string("PDF 拼接失败: ") + e.what());
  }
  logger()->info("纯图 PDF 已生成: {} ({} 页, DPI={})", output_path, pages.size(), dpi);
  Json result = Json::object();
  result["status"] = "done";
  result["output_path"] = output_path;
  result["pages"] = static_cast<int64_t>(pages.size());
  result["dpi"] = dpi;
  return result;
}

}  // namespace larkspan::worker::tasks::rasterize_pdf
