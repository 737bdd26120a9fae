/*
 * Collects the style sheets and scripts that enabled plug-ins add to the page.
 * read_plugin_frontend walks the search folders in order, reads each plug-in's manifest, drops
 * plug-ins that are not enabled or declare nothing for the page, and gathers their CSS and JS
 * files. Where the manifest asks for it, config_part puts assignments built from stored settings
 * ahead of each script. Most faults cost only the file or plug-in concerned. manifest_member and
 * sorted_entries are shared with the page server, whose signature has to see the same plug-ins in
 * the same way.
 */
#include "larkspan/gui/plugin_frontend.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "larkspan/common/errors.h"
#include "larkspan/common/json.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/common/value.h"
#include "larkspan/db/settings.h"
#include "larkspan/plugin/loader.h"

namespace larkspan::gui {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.gui"); }

// UTF-8 text with every line end made a line feed; throws when unreadable.
std::string read_text_lf(const fs::path& p) {
  // On some systems a folder opens as a stream without error and would pass for an empty file, for
  // instance a folder named x.js.
  if (fs::is_directory(p)) throw OSError("是文件夹: " + p.string());
  std::ifstream in(p, std::ios::binary);
  if (!in) throw OSError("无法读取文件: " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string raw = ss.str();
  if (!unicode::is_valid_utf8(raw)) throw ValueError("不是有效的 UTF-8 文本: " + p.string());
  std::string out;
  out.reserve(raw.size());
  // "a\r\nb\rc" becomes "a\nb\nc": a pair yields one line feed, a lone carriage return one as
  // well.
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      out += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// None covers a missing, unreadable or malformed manifest alike. A parsed one may still be
// something other than an object, which the caller checks.
std::optional<Json> read_manifest(const fs::path& plugin_dir) {
  fs::path mf = plugin_dir / "manifest.json";
  std::error_code ec;
  if (!fs::is_regular_file(mf, ec)) return std::nullopt;
  try {
    Json m = Json::parse(read_text_lf(mf));
    return m;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The two fields are independent: an empty set enables no plug-in, while no set at all enables
// every one. With settings_on false, stored plug-in settings are ignored and the defaults apply.
struct EnabledList {
  std::optional<std::set<std::string>> names;  // none: every plug-in is enabled
  bool settings_on = true;
};

EnabledList read_enabled(const fs::path& config_db) {
  EnabledList out;
  try {
    auto stored = db::get_setting("enabled_plugins", config_db);
    if (!stored || stored->empty()) return out;
    Json parsed = loads_or_discarded(*stored);
    // Text that is not JSON leaves every plug-in enabled but on its default settings.
    if (parsed.is_discarded()) {
      out.settings_on = false;
      return out;
    }
    // Valid JSON that is not an array also leaves all enabled. In ["a", 5] only "a" counts.
    if (parsed.is_array()) {
      out.names.emplace();
      for (const auto& e : parsed)
        if (e.is_string()) out.names->insert(e.get<std::string>());
    }
  } catch (const std::exception&) {
    // The database could not be read, so config_part is kept from asking it again for each key.
    out.settings_on = false;
  }
  return out;
}

// Only the file name is lower-cased, so "A.CSS" matches ".css" but the suffix must be passed in
// lower case.
bool name_has_suffix(const fs::path& p, std::string_view suffix) {
  return str::ends_with(str::to_lower_ascii(p.filename().string()), suffix);
}

// The config part of one script file; empty when config_inject names no
// variable or no keys. Throws when config_inject is malformed.
std::string config_part(const std::string& name, const Json& config_inject, bool settings_on,
                        const fs::path& config_db) {
  if (!config_inject.is_object()) throw ValueError("config_inject 不是 JSON 对象");
  std::string var = value::text_of(value::get_or(config_inject, "variable", Json("")));
  Json keys = manifest_member(config_inject, "keys");
  Json defaults = manifest_member(config_inject, "defaults");
  if (!keys.is_object()) throw ValueError("config_inject.keys 不是 JSON 对象");
  if (!defaults.is_object()) throw ValueError("config_inject.defaults 不是 JSON 对象");
  if (var.empty() || keys.empty()) return "";
  std::vector<std::string> lines;
  lines.push_back("// === Plugin: " + name + " (config) ===");
  // Keeps an object that already exists, because this part is repeated before each script file of
  // the plug-in and must not wipe values set earlier.
  lines.push_back("window." + var + " = window." + var + " || {};");
  for (const auto& [prop, setting_key] : keys.items()) {
    // A property without a default starts as true.
    Json val = defaults.contains(prop) ? defaults[prop] : Json(true);
    if (settings_on) {
      try {
        auto stored = db::get_plugin_setting(name, value::text_of(setting_key), config_db);
        // A stored setting always turns into a boolean: "True" gives true, any other text false,
        // even where the default was a number or a string.
        if (stored) val = unicode::lower(*stored) == "true";
      } catch (const std::exception&) {
        // the default stays
      }
    }
    // Yields lines such as window.cfg.show = true; where the variable and property are written
    // unquoted and so must be valid JavaScript names.
    lines.push_back("window." + var + "." + prop + " = " + dumps_ascii(val) + ";");
  }
  return str::join(lines, "\n") + "\n";
}

}  // namespace

Json manifest_member(const Json& obj, const char* key) {
  if (!obj.is_object()) throw ValueError(std::string("不是 JSON 对象，无法读取 ") + key);
  auto it = obj.find(key);
  // A missing, null, false or empty member reads as an empty object. Any other value is returned
  // whatever its type, so callers test is_object themselves.
  if (it == obj.end() || !value::truthy(*it)) return Json::object();
  return *it;
}

PluginSources default_plugin_sources(const fs::path& data_dir) {
  PluginSources s;
  s.search_dirs = plugin::get_plugin_search_dirs();
  s.config_db = data_dir / "data" / "user_config.db";
  return s;
}

std::vector<fs::path> sorted_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  // Ignoring case gives a steady order for files and plug-ins, and with it for styles and scripts,
  // where later ones can override earlier ones. A folder that cannot be listed throws.
  std::stable_sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return unicode::lower(a.string()) < unicode::lower(b.string());
  });
  return out;
}

std::pair<std::string, std::string> read_plugin_frontend(const PluginSources& sources) {
  std::vector<std::string> styles, scripts;
  std::optional<EnabledList> enabled;  // read once, when a search folder exists
  for (const fs::path& search : sources.search_dirs) {
    std::error_code ec;
    if (!fs::is_directory(search, ec)) continue;
    // Read at most once per call, so all search folders are judged by the same list.
    if (!enabled) enabled = read_enabled(sources.config_db);
    log()->debug("扫描插件前端文件: {}", search.string());
    std::vector<fs::path> entries;
    try {
      entries = sorted_entries(search);
    } catch (const std::exception& e) {
      log()->warn("无法扫描插件目录 {}: {}", search.string(), e.what());
      // One unreadable search folder is skipped; the others still contribute.
      continue;
    }
    for (const fs::path& dir : entries) {
      std::string folder = dir.filename().string();
      if (!fs::is_directory(dir, ec) || str::starts_with(folder, ".")) continue;
      auto manifest = read_manifest(dir);
      if (!manifest || !manifest->is_object()) continue;
      // A manifest without "frontend" contributes nothing to the page.
      auto fe_it = manifest->find("frontend");
      if (fe_it == manifest->end() || !fe_it->is_object()) continue;
      const Json& frontend = *fe_it;
      bool contributes = false;
      // One non-empty entry among the three is enough. Without any, the plug-in's files stay out
      // of the page even if its frontend folder exists.
      for (const char* k : {"pages", "actions", "settings"})
        contributes = contributes || (frontend.contains(k) && value::truthy(frontend[k]));
      if (!contributes) continue;
      std::string name = folder;
      if (auto it = manifest->find("name"); it != manifest->end() && it->is_string() && !it->get<std::string>().empty())
        name = it->get<std::string>();
      // The list holds manifest names, so the check has to wait until the name has replaced the
      // folder's.
      if (enabled->names && !enabled->names->count(name)) {
        log()->debug("跳过未启用插件的前端文件: {}", name);
        continue;
      }
      fs::path fe_dir = dir / "frontend";
      if (!fs::is_directory(fe_dir, ec)) continue;
      // Not caught here: a frontend folder that cannot be listed ends the whole scan with an
      // exception.
      std::vector<fs::path> files = sorted_entries(fe_dir);
      for (const fs::path& f : files) {
        if (!name_has_suffix(f, ".css")) continue;
        try {
          styles.push_back("/* === Plugin: " + name + " === */\n" + read_text_lf(f));
        } catch (const std::exception&) {
          log()->warn("读取插件 CSS 失败: {}", f.string());
        }
      }
      auto ci = frontend.find("config_inject");
      bool has_config = ci != frontend.end() && value::truthy(*ci);
      for (const fs::path& f : files) {
        if (!name_has_suffix(f, ".js")) continue;
        try {
          // The file is read before its config is made, so an unreadable script leaves no orphaned
          // config part behind.
          std::string text = read_text_lf(f);
          // A malformed config_inject throws here, which leaves out this script file as well,
          // though its text could be read.
          std::string config = has_config ? config_part(name, *ci, enabled->settings_on, sources.config_db) : "";
          // The config goes in front so that its variable exists when the script runs.
          if (!config.empty()) scripts.push_back(config);
          scripts.push_back("// === Plugin: " + name + " ===\n" + text);
        } catch (const std::exception&) {
          log()->warn("读取插件 JS 失败: {}", f.string());
        }
      }
    }
  }
  return {str::join(styles, "\n"), str::join(scripts, "\n")};
}

}  // namespace larkspan::gui
