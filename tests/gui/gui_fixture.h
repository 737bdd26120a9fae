// Small front-end folders for the desktop window's tests: a template with
// every placeholder, the style sheets and scripts it takes, and icons; and a
// scoped LARKSPAN_FRONTEND_DIR pointing at one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "larkspan/gui/codec.h"
#include "larkspan/gui/page_assembly.h"
#include "larkspan/platform/paths.h"
#include "support/temp_dir.h"

namespace larkspan::test {

// Points the front-end store at `dir` for the life of the object.
class FrontendDirEnv {
 public:
  explicit FrontendDirEnv(const std::filesystem::path& dir) : old_(platform::getenv_str("LARKSPAN_FRONTEND_DIR")) {
    platform::setenv_str("LARKSPAN_FRONTEND_DIR", dir.string());
  }
  ~FrontendDirEnv() { platform::setenv_str("LARKSPAN_FRONTEND_DIR", old_.value_or("")); }

 private:
  std::optional<std::string> old_;
};

// The SVG text of an icon, distinct per file.
inline std::string icon_svg(const std::string& file) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\"><title>" + file + "</title></svg>";
}
inline std::string icon_ico() { return std::string("\0\0\1\0\1\0ICO\xff\xfe", 11); }

// A template that holds every page placeholder once, between markers.
inline std::string full_template() {
  return "<html><head><style>\n"
         "/* __VARIABLES_CSS__ */\n/* __RESET_CSS__ */\n/* __COMPONENTS_CSS__ */\n/* __UTILITIES_CSS__ */\n"
         "/* __APP_CSS__ */\n/* __POPUP_LAYOUT_CSS__ */\n/* __GUI_CUSTOM_CSS__ */\n/* __PLUGIN_STYLES__ */\n"
         "</style></head><body><img src=\"__ICON_LOGO__\">\n<script>\n"
         "// __COMPONENTS_JS__\n// __API_JS__\n// __PAGES_JS__\n// __INDEX_JS__\n// __PLUGIN_SCRIPTS__\n"
         "</script></body></html>\n";
}

// Writes a plain front-end folder: template, every style sheet and script
// (each text names its file), and every icon.
inline void write_frontend(const std::filesystem::path& dir, const std::string& tmpl = full_template(),
                           bool icons = true) {
  write_file(dir / "index.html", tmpl);
  for (const auto& f : gui::style_sheet_files()) write_file(dir / f, "/*css:" + f + "*/");
  for (const auto& f : gui::component_script_files()) write_file(dir / f, "//js:" + f);
  for (const auto& f : gui::page_script_files()) write_file(dir / f, "//js:" + f);
  write_file(dir / "js/api.js", "//js:js/api.js");
  write_file(dir / "index.js", "//js:index.js");
  if (!icons) return;
  for (const auto& [ph, file] : gui::icon_placeholder_map()) {
    if (file == "app_icon.ico")
      write_file(dir / "images" / file, icon_ico());
    else
      write_file(dir / "images" / file, icon_svg(file));
  }
}

// Writes every file of a plain folder encoded into `encoded` (named gui_frontend).
inline void encode_tree(const std::filesystem::path& plain, const std::filesystem::path& encoded) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(plain)) {
    if (!e.is_regular_file()) continue;
    write_file(encoded / e.path().lexically_relative(plain), gui::encrypt_data(read_file(e.path())));
  }
}

}  // namespace larkspan::test
