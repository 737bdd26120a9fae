/*
 * Builds the answers for the plug-in list and the dependency graph, and starts or stops the
 * plug-in worker. The two read handlers take the settled registry and hand its plug-in list to
 * plugins_list_data or plugins_dependencies_data, which know nothing of the request and return
 * plain JSON. Helpers above them read manifest values defensively, because a manifest may lack a
 * key, hold null or hold the wrong kind of value. The worker handlers turn the supervisor's
 * result, or an exception, into one answer.
 */
#include "larkspan/server/routes/plugins.h"

#include <algorithm>
#include <set>

#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/plugin/loader.h"
#include "larkspan/plugin/ordering.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/server/path_guard.h"
#include "larkspan/server/plugin_host.h"
#include "larkspan/server/plugin_supervisor.h"

namespace larkspan::server::routes {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.server"); }

// A manifest value, or `fallback` when the key is absent (null is kept).
Json value_or(const Json& m, const char* key, Json fallback) {
  // A key present with null gives null, not the fallback, so callers that cannot use null must
  // test for it themselves, as manifest_summary and the graph do.
  if (m.is_object() && m.contains(key)) return m.at(key);
  return fallback;
}

// Scalars count as present: a frontend of null, [] or {} is replaced by an empty map in
// manifest_summary, while false or "" gets past this test and is refused there as not a map.
bool absent_or_empty(const Json& v) { return v.is_null() || (v.is_array() || v.is_object() ? v.empty() : false); }

Json manifest_summary(const Json& m) {
  Json s = Json::object();
  for (const char* key : {"name", "version", "display_name", "description", "author", "license"})
    s[key] = value_or(m, key, "");
  s["pricing"] = value_or(m, "pricing", "free");
  s["category"] = value_or(m, "category", "");
  Json fe = value_or(m, "frontend", nullptr);
  if (absent_or_empty(fe)) fe = Json::object();
  if (!fe.is_object()) throw std::runtime_error("manifest frontend is not a map");
  Json out = Json::object();
  for (const char* key : {"pages", "actions"}) {
    Json v = value_or(fe, key, nullptr);
    out[key] = absent_or_empty(v) ? Json::array() : v;
  }
  // Settings stays null when the manifest has none, unlike pages and actions, which become empty
  // arrays so that a reader can loop over them without a test.
  out["settings"] = value_or(fe, "settings", nullptr);
  s["frontend"] = out;
  return s;
}

// Lists the .css and .js names directly inside the plug-in's frontend folder, without descending
// into subfolders. A plug-in with no directory or no such folder gives an empty list, not an
// error.
std::vector<std::string> frontend_files(const std::optional<std::string>& dir) {
  std::vector<std::string> out;
  if (!dir) return out;
  fs::path fe = fs::path(*dir) / "frontend";
  std::error_code ec;
  if (!fs::is_directory(fe, ec)) return out;
  for (auto it = fs::directory_iterator(fe, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (str::ends_with(name, ".css") || str::ends_with(name, ".js")) out.push_back(name);
  }
  // A listing that broke off midway is dropped whole, so that a partial set of files is not shown
  // as complete.
  if (ec) return {};
  // Directory order is unspecified, so sorting keeps the answer the same from one request to the
  // next.
  std::sort(out.begin(), out.end());
  return out;
}

// requires.plugins of a manifest: (name, constraint) in key order.
std::vector<std::pair<std::string, std::string>> requirements(const Json& manifest) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!manifest.is_object() || !manifest.contains("requires")) return out;
  const Json& req = manifest.at("requires");
  if (!req.is_object()) throw std::runtime_error("manifest requires is not a map");
  if (!req.contains("plugins")) return out;
  const Json& plugins = req.at("plugins");
  if (!plugins.is_object()) throw std::runtime_error("manifest requires.plugins is not a map");
  // A constraint that is not text becomes "", which the dependency graph later reports as null,
  // that is, no constraint.
  for (const auto& [k, v] : plugins.items()) out.emplace_back(k, v.is_string() ? v.get<std::string>() : "");
  return out;
}

}  // namespace

std::string plugin_type(const std::string& plugin_dir, const std::string& user_dir) {
  if (user_dir.empty() || plugin_dir.empty()) return "builtin";
  return path_within(fs::path(plugin_dir), fs::path(user_dir)) ? "user" : "builtin";
}

Json plugins_list_data(const std::vector<plugin::PluginInfo>& plugins, const std::string& user_dir) {
  std::vector<Json> entries;
  int builtin = 0, user = 0;
  for (const auto& p : plugins) {
    std::string type = plugin_type(p.directory.value_or(""), user_dir);
    (type == "user" ? user : builtin)++;
    Json e = Json::object();
    e["name"] = p.name;
    e["manifest"] = manifest_summary(p.manifest);
    e["type"] = type;
    // Enabled means that no error is recorded. A plug-in that was switched off and one that failed
    // to load both show false here, and the error text tells them apart.
    e["enabled"] = !p.error.has_value();
    e["error"] = p.error ? Json(*p.error) : Json(nullptr);
    e["frontend_files"] = frontend_files(p.directory);
    entries.push_back(std::move(e));
  }
  // "builtin" sorts before "user", so built-in plug-ins come first and names order each group;
  // equal pairs keep their registry order.
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    return std::make_pair(a["type"].get<std::string>(), a["name"].get<std::string>()) <
           std::make_pair(b["type"].get<std::string>(), b["name"].get<std::string>());
  });
  Json data = Json::object();
  data["plugins"] = entries;
  data["builtin_count"] = builtin;
  data["user_count"] = user;
  return data;
}

// Works in passes: collect the requirements between listed plug-ins, turn them round into
// dependants, sort the loaded ones, then write one node per plug-in. deps gets exactly one entry
// per plug-in in list order, which the last loop relies on when it reads deps[i] for plugins[i].
Json plugins_dependencies_data(const std::vector<plugin::PluginInfo>& plugins) {
  std::set<std::string> listed;
  for (const auto& p : plugins) listed.insert(p.name);
  std::vector<std::pair<std::string, std::vector<std::string>>> deps;  // list order
  std::map<std::string, std::map<std::string, std::string>> constraints;
  std::map<std::string, std::vector<std::string>> dependants;
  for (const auto& p : plugins) {
    std::vector<std::string> names;
    for (const auto& [dep, c] : requirements(p.manifest)) {
      // A requirement on a plug-in that is not in the list is left out, so total_edges counts
      // links between nodes of this graph. If A requires B and a missing X, A has one edge.
      if (!listed.count(dep)) continue;
      names.push_back(dep);
      constraints[p.name][dep] = c;
    }
    deps.emplace_back(p.name, names);
    dependants[p.name];
  }
  size_t edges = 0;
  for (const auto& [name, list] : deps) {
    edges += list.size();
    for (const auto& d : list) {
      auto& v = dependants[d];
      if (std::find(v.begin(), v.end(), name) == v.end()) v.push_back(name);
    }
  }
  // Plug-ins with an error are not handed to the sort as names, though deps still describes them,
  // so the order can be shorter than the graph.
  std::vector<std::string> loaded;
  for (const auto& p : plugins)
    if (!p.error) loaded.push_back(p.name);
  std::sort(loaded.begin(), loaded.end());
  auto [order, circular] = plugin::topological_sort_names(loaded, deps);

  Json graph = Json::array();
  for (size_t i = 0; i < plugins.size(); ++i) {
    const auto& p = plugins[i];
    Json node = Json::object();
    node["name"] = p.name;
    Json v = value_or(p.manifest, "version", "");
    node["version"] = v.is_null() ? Json("") : v;
    Json dn = value_or(p.manifest, "display_name", "");
    node["display_name"] = dn.is_null() ? Json("") : dn;
    std::vector<std::string> mine = deps[i].second;
    std::sort(mine.begin(), mine.end());
    Json dl = Json::array();
    for (const auto& d : mine) {
      const std::string& c = constraints[p.name][d];
      dl.push_back(Json{{"name", d}, {"constraint", c.empty() ? Json(nullptr) : Json(c)}});
    }
    node["dependencies"] = dl;
    std::vector<std::string> ds = dependants[p.name];
    std::sort(ds.begin(), ds.end());
    node["dependents"] = ds;
    // The status rests on the wording of the error: a text containing 禁用 (disabled) gives
    // "disabled", any other text "error". Rewording that message where it is made would change the
    // status reported here.
    node["status"] = !p.error ? "loaded" : (str::contains(*p.error, "禁用") ? "disabled" : "error");
    graph.push_back(std::move(node));
  }
  Json data = Json::object();
  data["graph"] = graph;
  data["total_nodes"] = plugins.size();
  data["total_edges"] = edges;
  data["topological_order"] = order;
  data["circular_dependencies"] = circular;
  return data;
}


void PluginHostRoutes::plugins_list(const RouteArgs&) {
  auto registry = settled_plugin_registry();
  auto dirs = plugin::get_plugin_search_dirs();
  // The first search folder is taken as the user's; with no search folders the empty string makes
  // plugin_type call every plug-in built-in.
  std::string user_dir = dirs.empty() ? "" : dirs.front().string();
  send_success(plugins_list_data(registry->get_plugins(), user_dir));
}

void PluginHostRoutes::plugins_dependencies(const RouteArgs&) {
  auto registry = settled_plugin_registry();
  send_success(plugins_dependencies_data(registry->get_plugins()));
}

void PluginHostRoutes::plugin_worker_start(const RouteArgs&) {
  try {
    std::string problem;
    switch (start_plugin_worker(db::get_data_dir(), &problem)) {
      case PluginWorkerStart::Started:
        return send_success(nullptr, "Plugin Worker 已启动");
      case PluginWorkerStart::Skipped:
        return send_success(nullptr, "Plugin Worker 启动跳过（exe 不存在或已在运行）");
      case PluginWorkerStart::PortTaken:
        // Nothing of ours serves the plug-ins: the caller must not take the
        // program on the port for ours.
        return send_error("PLUGIN_WORKER_PORT_TAKEN", problem, 409);
    }
  } catch (const std::exception& e) {
    response().discard();
    // The exception text goes to the log, while the client gets a fixed message.
    log()->error("启动 Plugin Worker 异常: {}", e.what());
    send_error("INTERNAL_ERROR", "插件服务启动失败，请重试", 500);
  }
}

void PluginHostRoutes::plugin_worker_stop(const RouteArgs&) {
  try {
    stop_plugin_worker();
    send_success(nullptr, "Plugin Worker 已停止");
  } catch (const std::exception& e) {
    response().discard();
    log()->error("停止 Plugin Worker 异常: {}", e.what());
    send_error("INTERNAL_ERROR", "插件服务停止失败，请重试", 500);
  }
}

}  // namespace larkspan::server::routes
