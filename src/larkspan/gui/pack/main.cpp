// larkspan-pack-frontend: fills an installed gui_frontend/ folder (or a plain
// folder with the assembled page) from the plain front-end folder.
#include <iostream>

#include "larkspan/common/command_line.h"
#include "larkspan/common/logging.h"
#include "larkspan/gui/frontend_pack.h"

// Exit codes: 0 when the files were written, even with warnings; 1 when packing threw; otherwise
// the status that the command-line parser gave.
int main(int argc, char** argv) {
  using namespace larkspan;
  CLI::App app{
      "Larkspan 前端打包：把开发用的前端文件夹（src/larkspan/gui/frontend）写成安装用的 gui_frontend/。\n"
      "\n"
      "默认（编码）：源文件夹中的每个文件以前端编码写入 --out（文件夹名必须是 gui_frontend），\n"
      "并由 images/ 中的图标生成 icons_cache.json；给出 --mathjax 时写入 lib/mathjax.js 与 lib/output/...。\n"
      "\n"
      "--plain：在 --out 中写入明文的组装页面 index.html（不含插件）以及页面加载的文件\n"
      "（mathjax.js、output/...、favicon.ico），与桌面窗口页面服务器的地址一一对应，\n"
      "可直接作为浏览器中打开的静态文件夹（例如服务器的加载项文件夹）。"};
  gui::PackOptions o;
  std::string mathjax, font;
  bool plain = false;
  app.add_option("--source", o.source, "明文前端文件夹")->required();
  app.add_option("--out", o.out, "要写入的文件夹")->required();
  app.add_option("--mathjax", mathjax, "npm 包 mathjax（第 4 版）的文件夹");
  app.add_option("--mathjax-font", font, "npm 包 @mathjax/mathjax-newcm-font 的文件夹");
  app.add_flag("--plain", plain, "写入明文的组装页面及其文件，而不是编码的 gui_frontend/");
  // A status here ends the program before anything is written.
  if (auto status = cli::parse(app, argc, argv)) return *status;
  // The options are read into plain strings first, so that one not given leaves its PackOptions
  // field as it was by default.
  if (!mathjax.empty()) o.mathjax = mathjax;
  if (!font.empty()) o.mathjax_font = font;

  logging::SinkSpec format{"%(levelname)s %(name)s: %(message)s", "", logging::Level::Warning};
  // Set up before packing so that warnings logged on the way are shown. They go to the error
  // stream, which leaves standard output to the closing line with the file count.
  logging::configure_stderr(format);
  try {
    gui::PackResult r = plain ? gui::write_plain(o) : gui::pack_encoded(o);
    // Warnings do not change the exit code.
    for (const auto& w : r.warnings) std::cerr << "警告: " << w << "\n";
    std::cout << "已写入 " << r.files << " 个文件到 " << o.out.string() << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "打包失败: " << e.what() << "\n";
    return 1;
  }
}
