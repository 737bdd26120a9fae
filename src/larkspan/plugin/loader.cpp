/*
 * Turns plug-in folders on disk into registry entries and running Lua modules. A run first gathers
 * candidates whose manifests pass every check, then settles which of them are disabled, and only
 * after that executes plug-in code, in dependency order. Problems with a single plug-in become an
 * error text under its name in the registry, and the run goes on with the next one. The manifest
 * is read once in the scan and again when a plug-in is listed or loaded, so the later steps repeat
 * the checks instead of relying on the first result.
 */
#include "larkspan/plugin/loader.h"

#include <algorithm>
#include <set>

#include "larkspan/common/logging.h"
#include "larkspan/common/unicode.h"
#include "larkspan/common/value.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/db/settings.h"
#include "larkspan/launcher/packaging.h"
#include "larkspan/platform/paths.h"
#include "larkspan/plugin/log_text.h"
#include "larkspan/plugin/lua_runtime.h"
#include "larkspan/plugin/manifest.h"
#include "larkspan/plugin/ordering.h"
#include "larkspan/plugin/route_choice.h"
#include "larkspan/plugin/version.h"
#include "larkspan/version.h"

namespace larkspan::plugin {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = logging::get_logger("larkspan.plugin.loader");
  return log;
}

// canonical() follows links but needs an existing path; when it fails, the absolute path is used
// with links left as they are. A linked plug-in folder is therefore recorded under its target.
std::string resolved_dir(const fs::path& dir) {
  std::error_code ec;
  fs::path p = fs::canonical(dir, ec);
  if (ec) p = fs::absolute(dir, ec);
  return p.string();
}

// Follows links, and counts a file that cannot be examined as not regular, so callers report it as
// missing.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string invalid_name_text(const std::string& name) { return "目录名 '" + name + "' 不符合 snake_case 规范"; }

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The keys of requires.plugins; the version constraints stored as their values are not looked at
// here. A missing or wrongly shaped level gives an empty list, that is, no dependencies.
std::vector<std::string> required_names(const Json& manifest) {
  std::vector<std::string> out;
  if (!manifest.is_object()) return out;
  auto req = manifest.find("requires");
  if (req == manifest.end() || !req->is_object()) return out;
  auto plugins = req->find("plugins");
  if (plugins == req->end() || !plugins->is_object()) return out;
  for (auto it = plugins->begin(); it != plugins->end(); ++it) out.push_back(it.key());
  return out;
}

// Absent and null both come back as "", so callers need a single test for "not declared".
std::string manifest_text(const Json& manifest, const char* key) {
  if (!manifest.is_object()) return "";
  auto it = manifest.find(key);
  if (it == manifest.end() || it->is_null()) return "";
  return value::text_of(*it);
}

// An empty result means no constraint, and load_single_plugin then skips the version check.
std::string requires_larkspan(const Json& manifest) {
  if (!manifest.is_object()) return "";
  auto req = manifest.find("requires");
  if (req == manifest.end() || !req->is_object()) return "";
  auto it = req->find("larkspan");
  if (it == req->end() || it->is_null()) return "";
  return value::text_of(*it);
}

// The directory entries of a search folder, by lower-cased name.
std::vector<fs::directory_entry> sorted_entries(const fs::path& dir) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  // An error while opening or advancing ends the loop, and the entries read so far are kept.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // Directory iteration has no defined order; sorting makes the scan, and with it the candidate
  // list, repeatable from run to run.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return unicode::lower(a.path().filename().string()) < unicode::lower(b.path().filename().string());
  });
  return entries;
}

// Declared ahead because load_plugins calls them and their definitions follow it, in the same
// unnamed namespace.
void parse_manifest_only(const fs::path& plugin_dir, const std::string& plugin_name, PluginRegistry& registry);
bool load_single_plugin(const fs::path& plugin_dir, const std::string& plugin_name, PluginRegistry& registry);

}  // namespace

const std::vector<std::string>& known_licenses() {
  static const std::vector<std::string> ids = {
      "AGPL-3.0-only", "Apache-2.0",    "BSD-2-Clause", "BSD-3-Clause", "CC0-1.0",  "GPL-2.0-only", "GPL-3.0-only",
      "LGPL-2.1-only", "LGPL-3.0-only", "MIT",          "MPL-2.0",      "Unlicense", "proprietary",
  };
  return ids;
}

// The order is a priority: the scan keeps the first usable folder of a name, so a user plug-in
// replaces a built-in one of the same name.
std::vector<fs::path> get_plugin_search_dirs() {
  std::vector<fs::path> dirs;
  dirs.push_back(db::get_data_dir() / "plugins");
  if (launcher::is_frozen()) {
    std::error_code ec;
    // Links are resolved first, so a linked launcher still leads to the real installation. For an
    // executable /opt/app/bin/run the folder added is /opt/app/plugins.
    fs::path exe = fs::weakly_canonical(fs::absolute(platform::invocation_path(), ec), ec);
    dirs.push_back(exe.parent_path().parent_path() / "plugins");
  } else {
    dirs.push_back(fs::path(kSourceRoot) / "plugins");
  }
  return dirs;
}

void load_plugins(PluginRegistry& registry) {
  std::optional<std::string> setting;
  bool failed = false;
  try {
    setting = db::get_setting("enabled_plugins");
  } catch (const std::exception&) {
    // A failed read is passed on as a flag rather than as an absent setting, so that the run can
    // warn about it; both cases load everything.
    failed = true;
  }
  load_plugins(registry, get_plugin_search_dirs(), setting, failed);
}

void load_plugins(PluginRegistry& registry, const std::vector<fs::path>& search_dirs,
                  const std::optional<std::string>& enabled_setting, bool setting_read_failed) {
  // The enabled list.
  std::optional<std::set<std::string>> enabled;
  // `enabled` without a value means that nothing is disabled, while an empty set disables every
  // candidate. So "[]" turns all plug-ins off, but an absent or empty text, text that is not JSON,
  // and JSON other than an array, such as {}, leave them all on.
  if (setting_read_failed) {
    logger()->warn("读取 enabled_plugins 设置失败，将加载所有插件");
  } else if (enabled_setting && !enabled_setting->empty()) {
    Json parsed = loads_or_discarded(*enabled_setting);
    if (parsed.is_discarded()) {
      logger()->warn("读取 enabled_plugins 设置失败，将加载所有插件");
    } else if (parsed.is_array()) {
      enabled.emplace();
      for (const auto& e : parsed) {
        // Entries that are not strings are passed over: ["a", 3] enables only a, and [3] enables
        // nothing.
        if (e.is_string()) enabled->insert(e.get<std::string>());
      }
    }
  }

  // Scan.
  std::vector<PluginCandidate> candidates;
  // Only names that passed all checks get in here. A broken folder in the first search folder
  // therefore does not hide a good one of the same name in the next; the error text noted for the
  // broken one is cleared once the good one loads.
  std::set<std::string> collected;
  for (const auto& dir : search_dirs) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      logger()->debug("插件目录不存在，跳过: {}", dir.string());
      continue;
    }
    logger()->info("扫描插件目录: {}", dir.string());
    for (const auto& entry : sorted_entries(dir)) {
      std::error_code ec2;
      if (!entry.is_directory(ec2)) continue;
      std::string name = entry.path().filename().string();
      // Hidden folders and those starting with an underscore are passed over without an error
      // text, unlike a folder that merely lacks a manifest.
      if (name.empty() || name[0] == '.' || name[0] == '_') continue;
      if (collected.count(name)) {
        logger()->debug("跳过已收集的同名插件: {}", name);
        continue;
      }
      // Only noted at this point: a disabled plug-in still goes through the manifest checks,
      // because it has to be listed.
      bool user_disabled = enabled && !enabled->count(name);
      fs::path manifest_file = entry.path() / "manifest.json";
      if (!is_regular(manifest_file)) {
        logger()->warn("插件 {} 缺少 manifest.json，跳过", name);
        detail::RegistryLoading(registry).set_error(name, "缺少 manifest.json");
        continue;
      }
      Json manifest;
      try {
        manifest = read_manifest_file(manifest_file);
      } catch (const std::exception& e) {
        detail::RegistryLoading(registry).set_error(name, std::string("manifest.json 格式错误: ") + e.what());
        continue;
      }
      if (!is_valid_plugin_name(name)) {
        detail::RegistryLoading(registry).set_error(name, invalid_name_text(name));
        continue;
      }
      auto failures = validate_manifest(manifest, name);
      if (!failures.empty()) {
        detail::RegistryLoading(registry).set_error(name, "manifest.json 校验失败: " + join(failures, ", "));
        continue;
      }
      // Comes after validation, so the manifest recorded for a reserved name is a valid one. The
      // name is not added to `collected`; has_plugin keeps a second folder of that name from being
      // recorded over the first.
      if (is_reserved_plugin_name(name)) {
        // Listed with the reason (so that it can be uninstalled), never loaded.
        if (!detail::RegistryLoading(registry).has_plugin(name)) {
          logger()->warn("插件 {} 使用保留名，不予加载", name);
          detail::RegistryLoading(registry).record_plugin(name, manifest, resolved_dir(entry.path()));
          detail::RegistryLoading(registry).set_error(name, reserved_plugin_name_text(name));
        }
        continue;
      }
      collected.insert(name);
      candidates.push_back(PluginCandidate{name, entry.path(), manifest, user_disabled});
    }
  }

  // Cascade to a fixed point.
  std::set<std::string> disabled;
  for (const auto& c : candidates) {
    if (c.user_disabled) disabled.insert(c.name);
  }
  bool changed = true;
  // Repeats because a dependant may stand before its dependency in the list. With a requiring b, b
  // requiring c, and c disabled, the first pass disables b, the second a, and the third changes
  // nothing. Each pass but the last adds at least one name, so the loop ends.
  while (changed) {
    changed = false;
    for (auto& c : candidates) {
      if (disabled.count(c.name)) continue;
      for (const auto& dep : required_names(c.manifest)) {
        // A dependency that is not among the candidates is not in `disabled` either, so it
        // triggers no cascade; that case is left to the ordering.
        if (disabled.count(dep)) {
          logger()->warn("插件 {} 依赖 {}，但 {} 已禁用，级联禁用 {}", c.name, dep, dep, c.name);
          disabled.insert(c.name);
          c.user_disabled = true;
          changed = true;
          break;
        }
      }
    }
  }
  if (!disabled.empty()) {
    logger()->info("禁用插件（含级联）: {}",
                   format_name_list(std::vector<std::string>(disabled.begin(), disabled.end())));
  }

  // List the disabled plug-ins.
  for (const auto& c : candidates) {
    if (disabled.count(c.name)) parse_manifest_only(c.dir, c.name, registry);
  }

  // Order and load.
  std::vector<PluginCandidate> enabled_candidates;
  // After the cascade no plug-in in this list requires a disabled one.
  for (const auto& c : candidates) {
    if (!disabled.count(c.name)) enabled_candidates.push_back(c);
  }
  auto load_order = topological_sort(enabled_candidates, &registry);
  if (!load_order) logger()->error("插件依赖图存在循环依赖，部分插件可能无法加载");
  // A plug-in whose dependency is missing, has the wrong version or is part
  // of a cycle is never loaded: only what the ordering placed is loaded.
  std::vector<PluginCandidate> to_load = load_order ? *load_order : std::vector<PluginCandidate>{};
  // The result is not needed: a failure is already in the registry, and the loop goes on with the
  // next plug-in.
  for (const auto& c : to_load) load_single_plugin(c.dir, c.name, registry);

  // Summary.
  size_t ok = 0, bad = 0;
  // Counts whatever the registry holds, including plug-ins recorded before this call.
  for (const auto& info : registry.get_plugins()) {
    if (info.error) ++bad;
    else ++ok;
  }
  if (ok > 0 || bad > 0) logger()->info("插件加载完成: {} 成功, {} 失败", ok, bad);
}

namespace {

// Lists a plug-in without running any of its code. One that the registry already has is left
// untouched.
void parse_manifest_only(const fs::path& plugin_dir, const std::string& plugin_name, PluginRegistry& registry) {
  if (detail::RegistryLoading(registry).has_plugin(plugin_name)) return;
  if (!is_valid_plugin_name(plugin_name)) {
    detail::RegistryLoading(registry).set_error(plugin_name, invalid_name_text(plugin_name));
    return;
  }
  fs::path manifest_file = plugin_dir / "manifest.json";
  if (!is_regular(manifest_file)) {
    detail::RegistryLoading(registry).set_error(plugin_name, "缺少 manifest.json");
    return;
  }
  Json manifest;
  try {
    manifest = read_manifest_file(manifest_file);
  } catch (const std::exception& e) {
    detail::RegistryLoading(registry).set_error(plugin_name, std::string("manifest.json 格式错误: ") + e.what());
    return;
  }
  auto failures = validate_manifest(manifest, plugin_name);
  if (!failures.empty()) {
    detail::RegistryLoading(registry).set_error(plugin_name, "manifest.json 校验失败: " + join(failures, ", "));
    return;
  }
  // Recorded only after validation, whereas load_single_plugin records before it. The text set
  // next is the same for plug-ins the user disabled and for those the cascade disabled.
  detail::RegistryLoading(registry).record_plugin(plugin_name, manifest, resolved_dir(plugin_dir));
  detail::RegistryLoading(registry).set_error(plugin_name, "插件已被用户禁用");
}

// Only writes log notes; no outcome here keeps a plug-in from loading.
void check_license(const Json& manifest, const std::string& plugin_name) {
  std::string id = unicode::strip(manifest_text(manifest, "license"));
  if (id.empty()) {
    logger()->info("插件 {} 未声明许可证", plugin_name);
    return;
  }
  const auto& known = known_licenses();
  // The comparison is exact, so "mit" counts as unknown. An unknown id is free text from the
  // manifest and goes through log_safe_text; a known one equals a list entry and needs no such
  // step.
  if (std::find(known.begin(), known.end(), id) == known.end()) {
    logger()->info("插件 {} 使用未知许可证: {}", plugin_name, log_safe_text(id));
    return;
  }
  // rfind with position 0 tests for a prefix. "GPL-3.0-only" matches, "LGPL-3.0-only" does not
  // because it starts with L, and the AGPL ids need their own test for the same reason.
  if (id.rfind("GPL", 0) == 0 || id.rfind("AGPL", 0) == 0) {
    logger()->warn("插件 {} 使用 {} 许可证。该插件作为独立进程运行，不构成衍生作品，但分发时请注意 GPL 合规要求。",
                   plugin_name, id);
  }
}

// The checks run from cheap to costly, and plug-in code is executed only after all of them have
// passed. Each false return leaves an error text in the registry.
bool load_single_plugin(const fs::path& plugin_dir, const std::string& plugin_name, PluginRegistry& registry) {
  if (!is_valid_plugin_name(plugin_name)) {
    logger()->warn("插件目录名 '{}' 不符合 snake_case 规范，跳过", plugin_name);
    detail::RegistryLoading(registry).set_error(plugin_name, invalid_name_text(plugin_name));
    return false;
  }
  fs::path manifest_file = plugin_dir / "manifest.json";
  if (!is_regular(manifest_file)) {
    logger()->warn("插件 {} 缺少 manifest.json，跳过", plugin_name);
    detail::RegistryLoading(registry).set_error(plugin_name, "缺少 manifest.json");
    return false;
  }
  Json manifest;
  try {
    manifest = read_manifest_file(manifest_file);
  } catch (const std::exception& e) {
    logger()->warn("插件 {} manifest.json 格式错误: {}", plugin_name, log_safe_text(e.what()));
    detail::RegistryLoading(registry).set_error(plugin_name, std::string("manifest.json 格式错误: ") + e.what());
    return false;
  }
  std::string dir_text = resolved_dir(plugin_dir);
  // Recorded before validation, so that a plug-in failing any later step still appears with its
  // manifest and folder beside the error text.
  detail::RegistryLoading(registry).record_plugin(plugin_name, manifest, dir_text);

  auto failures = validate_manifest(manifest, plugin_name);
  if (!failures.empty()) {
    detail::RegistryLoading(registry).set_error(plugin_name, "manifest.json 校验失败: " + join(failures, ", "));
    return false;
  }
  check_license(manifest, plugin_name);

  std::string constraint = requires_larkspan(manifest);
  if (!constraint.empty() && !check_version_compat(constraint, kVersion)) {
    detail::RegistryLoading(registry).set_error(plugin_name, "版本不兼容：插件要求 larkspan " + constraint + "，当前版本 " + kVersion);
    logger()->warn("插件 {} 版本不兼容，跳过", plugin_name);
    return false;
  }

  fs::path entry = plugin_dir / kEntryFile;
  if (!is_regular(entry)) {
    logger()->warn("插件 {} 缺少 __init__，跳过", plugin_name);
    detail::RegistryLoading(registry).set_error(plugin_name, "缺少 __init__");
    return false;
  }

  auto& rt = LuaRuntime::instance();
  try {
    // The parent is added because modules are named after their folders: for /data/plugins/foo the
    // search folder is /data/plugins.
    rt.add_search_dir(fs::path(dir_text).parent_path());
    // Loaded by path from the folder that was checked, never from another
    // folder of the same name earlier on the search path; the plug-ins it
    // declares as dependencies are the ones whose modules it may require.
    rt.load_module(plugin_name, fs::path(dir_text) / kEntryFile, required_names(manifest));
    // Can only be asked after load_module, since running the entry file is what defines
    // register().
    if (!rt.has_register(plugin_name)) {
      logger()->warn("插件 {} 的 __init__ 缺少 register() 函数，跳过", plugin_name);
      detail::RegistryLoading(registry).set_error(plugin_name, "__init__ 缺少 register(registry) 函数");
      return false;
    }
    // The name is set only while register() runs and is reset on both ways out; left in place
    // after a failure, it would still be current when the next plug-in loads.
    detail::RegistryLoading(registry).set_current_plugin_name(plugin_name);
    try {
      rt.call_register(plugin_name, registry);
    } catch (...) {
      detail::RegistryLoading(registry).set_current_plugin_name(std::nullopt);
      throw;
    }
    detail::RegistryLoading(registry).set_current_plugin_name(std::nullopt);
  } catch (const PluginCodeError& e) {
    // The trace goes to the log only; the registry keeps just the message.
    logger()->error("插件 {} 加载失败: {}", plugin_name, log_safe_text(std::string(e.what()) + "\n" + e.trace()));
    detail::RegistryLoading(registry).set_error(plugin_name, std::string("加载异常: ") + e.what());
    return false;
  } catch (const std::exception& e) {
    logger()->error("插件 {} 加载失败: {}", plugin_name, log_safe_text(e.what()));
    detail::RegistryLoading(registry).set_error(plugin_name, std::string("加载异常: ") + e.what());
    return false;
  }
  detail::RegistryLoading(registry).record_plugin(plugin_name, manifest, dir_text);
  // A plug-in that loads keeps no error text from an earlier attempt.
  detail::RegistryLoading(registry).clear_error(plugin_name);
  std::string version = manifest_text(manifest, "version");
  logger()->info("插件加载成功: {} v{}", plugin_name, version.empty() ? "?" : log_safe_text(version));
  return true;
}

}  // namespace

}  // namespace larkspan::plugin
