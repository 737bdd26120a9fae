#include "larkspan/worker/tasks/rasterize_pdf.h"

#include <cmath>
#include <filesystem>
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <stdexcept>

#include "larkspan/common/logging.h"
#include "larkspan/common/value.h"
#include "larkspan/pdf_render/renderer.h"
#include "larkspan/platform/paths.h"
#include "larkspan/platform/replace_file.h"
#include "larkspan/platform/shared_library.h"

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

using pdf_render::PageImage;

// The renderer module, loaded on first use from beside the program and kept
// for the rest of the process. Throws when it cannot be loaded.
const pdf_render::Renderer& renderer() {
  static const pdf_render::Renderer* loaded = [] {
    fs::path file = platform::executable_path().parent_path() / pdf_render::kModuleFile;
    // Never unloaded: the libraries it brings keep state until the process
    // ends. Held here for that whole time (not dropped), so the handle stays
    // reachable to the end.
    static platform::SharedLibrary* const lib = platform::SharedLibrary::open(file).release();
    auto entry = reinterpret_cast<pdf_render::EntryFn>(lib->symbol(pdf_render::kEntryPoint));
    if (!entry) throw std::runtime_error("组件 " + file.string() + " 缺少入口 " + pdf_render::kEntryPoint);
    return entry();
  }();
  return *loaded;
}

void write_pdf(const std::vector<PageImage>& pages, const fs::path& output, int dpi) {
  // Written beside the target and renamed, so a failure leaves an older file intact.
  try {
    platform::replace_file(output, [&](const fs::path& tmp) {
      unsigned long code = 0;
      if (!renderer().write_image_pdf(pages, tmp.string(), dpi, code)) {
        throw std::runtime_error("无法写入文件 " + output.string() + " (错误码 " + std::to_string(code) + ")");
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

  const pdf_render::Renderer* pdf = nullptr;
  try {
    pdf = &renderer();
  } catch (const std::exception& e) {
    return error(std::string("PDF 渲染组件无法加载: ") + e.what());
  }
  std::unique_ptr<pdf_render::Document> doc = pdf->open(pdf_path);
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
    std::unique_ptr<pdf_render::Document> own = pdf->open(pdf_path);
    while (true) {
      int i = next.fetch_add(1);
      if (i >= count || i > first_failure.load()) return;
      try {
        if (!own) throw std::runtime_error("无法打开 PDF");
        auto [wpt, hpt] = own->page_size(i);
        int w = static_cast<int>(std::ceil(wpt * scale - 1e-9));
        int h = static_cast<int>(std::ceil(hpt * scale - 1e-9));
        if (static_cast<double>(w) * h > kMaxPagePixels) {
          throw PixelBudget("分辨率过高: 第 " + std::to_string(i + 1) + " 页在 DPI=" + std::to_string(dpi) + " 时为 " +
                            std::to_string(w) + "x" + std::to_string(h) + " 像素，超过上限，请降低 DPI");
        }
        pages[static_cast<size_t>(i)] = own->render_jpeg(i, dpi, w, h);
        rendered[static_cast<size_t>(i)] = 1;
        logger()->debug("第 {}/{} 页渲染完成 ({}x{})", i + 1, count, pages[static_cast<size_t>(i)].width,
                        pages[static_cast<size_t>(i)].height);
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
