#include "larkspan/worker/tasks/rasterize_pdf.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "larkspan/common/logging.h"
#include "larkspan/common/value.h"
#include "larkspan/launcher/packaging.h"
#include "larkspan/pdf_render/renderer.h"
#include "larkspan/platform/paths.h"
#include "larkspan/platform/process.h"
#include "larkspan/common/errors.h"
#include "larkspan/platform/write_target.h"
#include "larkspan/platform/shared_library.h"
#include "larkspan/platform/system.h"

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

// Why a page failed. `whole` failures are reported as they are, others as a
// render failure of that page.
struct Failure {
  int page = -1;  // from 0; -1: no failure
  std::string text;
  bool whole = false;
};

// Renders pages first, first + step, ... of `doc` in order, on the calling
// thread, and hands each to `on_page`, which returns false to stop. Returns
// the first page that failed; the pages after it are not rendered.
Failure render_pages(const pdf_render::Document& doc, int count, int dpi, int first, int step,
                     const std::function<bool(int page, PageImage&& image)>& on_page) {
  const double scale = dpi / 72.0;
  for (int i = first; i < count; i += step) {
    try {
      auto [wpt, hpt] = doc.page_size(i);
      int w = static_cast<int>(std::ceil(wpt * scale - 1e-9));
      int h = static_cast<int>(std::ceil(hpt * scale - 1e-9));
      if (static_cast<double>(w) * h > kMaxPagePixels) {
        throw PixelBudget("分辨率过高: 第 " + std::to_string(i + 1) + " 页在 DPI=" + std::to_string(dpi) + " 时为 " +
                          std::to_string(w) + "x" + std::to_string(h) + " 像素，超过上限，请降低 DPI");
      }
      if (!on_page(i, doc.render_jpeg(i, dpi, w, h))) return {};
    } catch (const PixelBudget& e) {
      return {i, e.what(), true};
    } catch (const std::exception& e) {
      return {i, e.what(), false};
    }
  }
  return {};
}

void log_page(int page, int count, const PageImage& image) {
  logger()->debug("第 {}/{} 页渲染完成 ({}x{})", page + 1, count, image.width, image.height);
}

// ---- The task's side of the render children ----

// One render child and what it has handed back so far.
struct RenderChild {
  std::shared_ptr<platform::Process> proc;
  int next = 0;          // the next page it owes
  Failure failure;       // what it reported, or how it ended
  bool stopped = false;  // ended by us: its remaining pages are not needed
};

// Reads a child's frames into `pages` until its output ends. Pages come in
// the child's order; once its next page lies past the first failure of any
// child (`first_failure`), the rest is not needed and the child is stopped.
void collect_pages(RenderChild& child, int count, int step, std::vector<PageImage>& pages,
                   std::atomic<int>& first_failure) {
  auto fail = [&](Failure f) {
    child.failure = std::move(f);
    int cur = first_failure.load();
    while (child.failure.page < cur && !first_failure.compare_exchange_weak(cur, child.failure.page)) {
    }
  };
  std::string buf;
  bool read_to_end = child.proc->read_chunks(platform::Stream::Stdout, [&](std::string_view chunk) {
    buf.append(chunk);
    size_t pos = 0;
    while (true) {
      size_t eol = buf.find('\n', pos);
      if (eol == std::string::npos) break;
      std::istringstream head(buf.substr(pos, eol - pos));
      char kind = 0;
      long long page = -1, a = 0, b = 0, size = -1;
      head >> kind >> page >> a;
      if (kind == 'P') head >> b;
      head >> size;
      bool valid = head && (kind == 'P' || kind == 'F') && page == child.next && page < count && size >= 0;
      if (!valid) {
        fail({child.next, "渲染进程的输出无效", false});
        return false;
      }
      if (buf.size() - (eol + 1) < static_cast<size_t>(size)) break;  // the rest is still coming
      std::string body = buf.substr(eol + 1, static_cast<size_t>(size));
      pos = eol + 1 + static_cast<size_t>(size);
      if (kind == 'F') {
        fail({static_cast<int>(page), std::move(body), a != 0});
        return false;
      }
      PageImage& image = pages[static_cast<size_t>(page)];
      image = PageImage{static_cast<int>(a), static_cast<int>(b), std::move(body)};
      log_page(static_cast<int>(page), count, image);
      child.next += step;
      if (child.next >= count) break;
      if (child.next > first_failure.load()) {
        child.stopped = true;
        return false;
      }
    }
    buf.erase(0, pos);
    return true;
  });
  // Stopped early, or its output went wrong: nothing more is taken from it.
  if (!read_to_end) child.proc->kill();
  platform::ExitStatus status = child.proc->wait().value_or(platform::ExitStatus{-1, 0});
  if (!child.stopped && child.failure.page < 0 && child.next < count) {
    fail({child.next, "渲染进程异常退出 (exit code=" + status.describe() + ")", false});
  }
}

// Renders all `count` pages into `pages` with `jobs` render children started
// from `program`: child k renders pages k, k + jobs, ... Returns the first
// page that failed (page -1 when every page came back).
Failure render_in_children(const std::string& program, const std::string& pdf_path, int count, int dpi,
                           int jobs, std::vector<PageImage>& pages) {
  std::vector<RenderChild> children(static_cast<size_t>(jobs));
  std::atomic<int> first_failure{count};
  std::vector<std::thread> readers;
  // Whatever ends this function, no child is left running and no reader
  // left behind.
  struct Cleanup {
    std::vector<RenderChild>& children;
    std::vector<std::thread>& readers;
    ~Cleanup() {
      for (auto& c : children)
        if (c.proc && !c.proc->poll()) c.proc->kill();
      for (auto& t : readers) t.join();
    }
  } cleanup{children, readers};

  for (int k = 0; k < jobs; ++k) {
    RenderChild& child = children[static_cast<size_t>(k)];
    child.next = k;
    platform::ProcessOptions opt;
    opt.argv = {program, kRenderPagesOption, pdf_path, std::to_string(dpi), std::to_string(k), std::to_string(jobs)};
    opt.stderr_mode = platform::StreamMode::Inherit;  // poppler's own warnings go with the worker's log
    opt.new_process_group = false;                    // a kill of the worker's group reaches them too
    try {
      child.proc = platform::Process::spawn(opt);
    } catch (const std::exception& e) {
      child.failure = {k, std::string("无法启动渲染进程: ") + e.what(), false};
      int cur = first_failure.load();
      while (k < cur && !first_failure.compare_exchange_weak(cur, k)) {
      }
    }
  }
  for (auto& child : children) {
    if (!child.proc) continue;
    readers.emplace_back([&child, count, jobs, &pages, &first_failure] {
      collect_pages(child, count, jobs, pages, first_failure);
    });
  }
  for (auto& t : readers) t.join();
  readers.clear();

  Failure first;
  for (auto& child : children) {
    if (child.failure.page >= 0 && (first.page < 0 || child.failure.page < first.page)) first = child.failure;
  }
  return first;
}

// ---- The output ----

void write_pdf(const std::vector<PageImage>& pages, const fs::path& output, int dpi) {
  // Written beside the target and renamed, so a failure leaves an older file intact.
  try {
    platform::replace_chosen_file(output, [&](const fs::path& tmp) {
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
  // Only a regular file (or nothing yet) is replaced by the PDF: a pipe or a
  // device node there stays as it is.
  try {
    platform::check_write_target(output_path);
  } catch (const ValueError& e) {
    return error(e.what());
  }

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

  // Each page is encoded right after it is rendered, so memory holds
  // compressed pages only. Several pages at once only in render children;
  // a single page, or a program without the worker beside it, renders here.
  std::vector<PageImage> pages(static_cast<size_t>(count));
  unsigned jobs = std::min({std::max(1u, std::thread::hardware_concurrency()), kMaxRenderChildren,
                            static_cast<unsigned>(count)});
  std::optional<std::string> program;
  if (jobs > 1) program = launcher::find_executable_in_siblings(platform::program_file_name("larkspan-worker"));
  Failure failed;
  if (program) {
    failed = render_in_children(*program, pdf_path, count, dpi, static_cast<int>(jobs), pages);
  } else {
    failed = render_pages(*doc, count, dpi, 0, 1, [&](int i, PageImage&& image) {
      pages[static_cast<size_t>(i)] = std::move(image);
      log_page(i, count, pages[static_cast<size_t>(i)]);
      return true;
    });
  }
  if (failed.page >= 0) {
    if (failed.whole) return error(failed.text);
    return error("页面渲染失败 (第 " + std::to_string(failed.page + 1) + " 页): " + failed.text);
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

int render_pages_main(const std::vector<std::string>& args) {
  int dpi = 0, first = -1, step = 0;
  try {
    if (args.size() == 4) {
      dpi = std::stoi(args[1]);
      first = std::stoi(args[2]);
      step = std::stoi(args[3]);
    }
  } catch (const std::exception&) {
    first = -1;
  }
  if (dpi <= 0 || first < 0 || step <= 0) {
    std::cerr << "用法: larkspan-worker " << kRenderPagesOption << " <PDF> <DPI> <首页> <步长>" << std::endl;
    return 2;
  }
  // Every page allocates and frees images of the same size; kept for reuse
  // they are not faulted in anew each time.
  platform::keep_freed_memory();
  // Frames go out whole and at once, so the task sees each page as soon as
  // it is done. A write that fails means the task is gone: nothing is left
  // to render for.
  auto send = [](const std::string& head, std::string_view body) {
    return std::fwrite(head.data(), 1, head.size(), stdout) == head.size() &&
           std::fwrite(body.data(), 1, body.size(), stdout) == body.size() && std::fflush(stdout) == 0;
  };
  auto send_failure = [&](const Failure& f) {
    return send("F " + std::to_string(f.page) + " " + (f.whole ? "1" : "0") + " " + std::to_string(f.text.size()) + "\n",
                f.text);
  };
  const pdf_render::Renderer* pdf = nullptr;
  try {
    pdf = &renderer();
  } catch (const std::exception& e) {
    return send_failure({first, std::string("PDF 渲染组件无法加载: ") + e.what(), false}) ? 0 : 1;
  }
  std::unique_ptr<pdf_render::Document> doc = pdf->open(args[0]);
  if (!doc || doc->is_locked()) return send_failure({first, "无法打开 PDF", false}) ? 0 : 1;
  bool sent = true;
  Failure failed = render_pages(*doc, doc->pages(), dpi, first, step, [&](int i, PageImage&& image) {
    sent = send("P " + std::to_string(i) + " " + std::to_string(image.width) + " " + std::to_string(image.height) + " " +
                    std::to_string(image.jpeg.size()) + "\n",
                image.jpeg);
    return sent;
  });
  if (failed.page >= 0) sent = send_failure(failed);
  return sent ? 0 : 1;
}

}  // namespace larkspan::worker::tasks::rasterize_pdf
