/*
 * Builds the single HTML page of the desktop window by filling the markers in index.html with
 * style sheets, scripts, plugin code and icons. build_html reads the program's own styles, icons
 * and scripts first, then puts the text in marker by marker, and does the icons last so that
 * placeholders inside the inserted scripts and styles are filled too. Icons come from the icon
 * cache or, when that is empty, from the image files. An icon that cannot be supplied is logged
 * and the page is still returned.
 */
#include "larkspan/gui/page_assembly.h"

#include <set>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/regex.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/value.h"
#include "larkspan/gui/frontend_store.h"

namespace larkspan::gui {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.gui"); }

// Joined with line breaks, so a file that ends in a line comment cannot swallow the first line of
// the next one.
std::string read_joined(const std::vector<std::string>& files) {
  std::vector<std::string> texts;
  for (const auto& f : files) texts.push_back(read_frontend_file(f));
  return str::join(texts, "\n");
}

// Placeholder -> data URI, in table order.
std::vector<std::pair<std::string, std::string>> icon_uris() {
  Json cache = read_icon_cache();
  std::vector<std::pair<std::string, std::string>> out;
  if (cache.is_object() && !cache.empty()) {
    for (const auto& [ph, file] : icon_placeholder_map()) {
      auto it = cache.find(file);
      // An entry that is absent or not text gives an empty URI instead of an error; build_html
      // later names its placeholder in a warning.
      out.emplace_back(ph, it != cache.end() && it->is_string() ? it->get<std::string>() : "");
    }
    return out;
  }
  // Reached when the cache is not a filled object. A value that counts as true, such as a filled
  // list, is an error; an empty one goes on to the image files.
  if (value::truthy(cache)) throw ValueError("图标缓存不是 JSON 对象");
  for (const auto& [ph, file] : icon_placeholder_map()) {
    // The logo is the one icon that is not an SVG, so it needs the binary encoding and its own
    // media type.
    if (file == "app_icon.ico")
      out.emplace_back(ph, binary_to_data_uri("images/app_icon.ico", "image/x-icon"));
    else
      out.emplace_back(ph, svg_to_data_uri("images/" + file));
  }
  return out;
}

}  // namespace

// A list of pairs rather than a map by file, because two placeholders may share an image:
// __ICON_DELETE__ and __ICON_TRASH__ both use trash.svg.
const std::vector<std::pair<std::string, std::string>>& icon_placeholder_map() {
  static const std::vector<std::pair<std::string, std::string>> kMap = {
      {"__ICON_LOGO__", "app_icon.ico"},
      {"__ICON_QUESTION_LIST__", "question-list.svg"},
      {"__ICON_QUESTION_INPUT__", "question-input.svg"},
      {"__ICON_BASKET__", "basket.svg"},
      {"__ICON_EXAM__", "exam.svg"},
      {"__ICON_USAGE_STATS__", "usage-stats.svg"},
      {"__ICON_CHANGE_LOG__", "change-log.svg"},
      {"__ICON_SETTINGS__", "settings.svg"},
      {"__ICON_BANK_KP__", "bank-kp.svg"},
      {"__ICON_KNOWLEDGE_POINTS__", "knowledge-points.svg"},
      {"__ICON_ADD__", "add.svg"},
      {"__ICON_EDIT__", "edit.svg"},
      {"__ICON_DELETE__", "trash.svg"},
      {"__ICON_TRASH__", "trash.svg"},
      {"__ICON_COPY__", "copy.svg"},
      {"__ICON_MOVE__", "move.svg"},
      {"__ICON_SEARCH__", "search.svg"},
      {"__ICON_PIN__", "pin.svg"},
      {"__ICON_EXPORT__", "export.svg"},
      {"__ICON_IMPORT__", "import.svg"},
      {"__ICON_DOWNLOAD__", "download.svg"},
      {"__ICON_FOLDER__", "folder.svg"},
      {"__ICON_LINK__", "link.svg"},
      {"__ICON_POPUP__", "popup.svg"},
      {"__ICON_CHECK__", "check.svg"},
      {"__ICON_CROSS__", "cross.svg"},
      {"__ICON_WARNING__", "warning.svg"},
      {"__ICON_TARGET__", "target.svg"},
      {"__ICON_NEW__", "new.svg"},
      {"__ICON_CHART__", "chart.svg"},
      {"__ICON_CHART_UP__", "chart-up.svg"},
      {"__ICON_BOOKS__", "books.svg"},
      {"__ICON_CAMERA__", "camera.svg"},
      {"__ICON_IMAGE__", "image.svg"},
      {"__ICON_EXPAND__", "expand.svg"},
      {"__ICON_COLLAPSE__", "collapse.svg"},
      {"__ICON_BANK__", "bank.svg"},
      {"__ICON_BANK_OPEN__", "bank-open.svg"},
      {"__ICON_FIRE__", "fire.svg"},
      {"__ICON_COLD__", "cold.svg"},
      {"__ICON_CLOCK__", "clock.svg"},
      {"__ICON_BULB__", "bulb.svg"},
      {"__ICON_INFO__", "info.svg"},
  };
  return kMap;
}

// The order counts twice: it is the cascade order, where later rules win over equal earlier ones,
// and build_html pairs each file with a style marker by index.
const std::vector<std::string>& style_sheet_files() {
  static const std::vector<std::string> k = {"variables.css", "reset.css",        "components.css", "utilities.css",
                                             "app.css",       "popup-layout.css", "gui-custom.css"};
  return k;
}

// build_html joins these in list order, which is the order in which the page runs them.
const std::vector<std::string>& component_script_files() {
  static const std::vector<std::string> k = {"components/toast.js", "components/modal.js",
                                             "components/context-menu.js", "components/mini-basket.js",
                                             "components/plugin-settings-modal.js"};
  return k;
}

const std::vector<std::string>& page_script_files() {
  static const std::vector<std::string> k = {"pages/question-list.js", "pages/question-input.js",
                                             "pages/question-basket.js", "pages/auto-exam.js",
                                             "pages/usage-stats.js",    "pages/change-log.js",
                                             "pages/settings.js"};
  return k;
}

std::string build_html(const PluginSources& plugins) {
  // Must stay in step with style_sheet_files(): entry i here receives file i there. A file added
  // only to that list would read past the end of this array.
  static const char* kStylePlaceholders[] = {
      "/* __VARIABLES_CSS__ */", "/* __RESET_CSS__ */",        "/* __COMPONENTS_CSS__ */",
      "/* __UTILITIES_CSS__ */", "/* __APP_CSS__ */",          "/* __POPUP_LAYOUT_CSS__ */",
      "/* __GUI_CUSTOM_CSS__ */"};
  std::vector<std::string> styles;
  for (const auto& f : style_sheet_files()) styles.push_back(read_frontend_file(f));
  auto icons = icon_uris();
  std::string components = read_joined(component_script_files());
  std::string api = read_frontend_file("js/api.js");
  std::string pages = read_joined(page_script_files());
  std::string index_js = read_frontend_file("index.js");

  std::string html = read_frontend_file("index.html");
  // A replacement also searches text put in before it, so a marker spelled out inside an inserted
  // file would be filled as well.
  for (size_t i = 0; i < styles.size(); ++i) html = str::replace_all(html, kStylePlaceholders[i], styles[i]);
  auto [plugin_styles, plugin_scripts] = read_plugin_frontend(plugins);
  html = str::replace_all(html, "/* __PLUGIN_STYLES__ */", plugin_styles);
  html = str::replace_all(html, "// __COMPONENTS_JS__", components);
  html = str::replace_all(html, "// __API_JS__", api);
  html = str::replace_all(html, "// __PAGES_JS__", pages);
  html = str::replace_all(html, "// __INDEX_JS__", index_js);
  // Comes last of the script markers, so the plugin scripts are not themselves searched for the
  // markers above.
  html = str::replace_all(html, "// __PLUGIN_SCRIPTS__", plugin_scripts);

  std::vector<std::string> missing;
  for (const auto& [ph, uri] : icons) {
    if (uri.empty()) {
      // The placeholder stays in the page, so it can turn up again in the leftover warning below.
      missing.push_back(ph);
      continue;
    }
    // Only quoted placeholders are replaced, in three spellings. Single quotes become double ones,
    // so an apostrophe in the URI cannot end the string. The \x22 form is an escaped quote inside
    // a script string and stays escaped, since a bare quote could end that outer string.
    html = str::replace_all(html, "\"" + ph + "\"", "\"" + uri + "\"");
    html = str::replace_all(html, "'" + ph + "'", "\"" + uri + "\"");
    html = str::replace_all(html, "\\x22" + ph + "\\x22", "\\x22" + uri + "\\x22");
  }
  if (!missing.empty()) log()->warn("以下图标加载失败（data URI 为空）: {}", str::join(missing, ", "));

  // Finds placeholders that are unknown to the table, have no URI or stand without quotes. The set
  // names each one once, however often it occurs.
  static const Regex kLeftover(R"(__ICON_\w+__)");
  std::set<std::string> left;
  for (const auto& m : kLeftover.find_all(html)) left.insert(m.str());
  if (!left.empty())
    log()->warn("HTML 中仍有未替换的图标占位符: {}", str::join(std::vector<std::string>(left.begin(), left.end()), ", "));
  return html;
}

}  // namespace larkspan::gui
