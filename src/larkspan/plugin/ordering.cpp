/*
 * Builds a graph over candidate indexes, with an edge from each needed plug-in to its dependant,
 * and has kahn walk it for both orderings. topological_sort reads the edges from the manifests,
 * tests presence and version as it goes, and shuts out failed candidates before the walk; what
 * stays unplaced is then split into blocked and circular for the reports. topological_sort_names
 * feeds the same walk from plain lists and returns the leftovers. Working state is local to a
 * call; what outlasts it is log lines and the registry's error texts.
 */
#include "larkspan/plugin/ordering.h"

#include <algorithm>
#include <set>

#include "larkspan/common/logging.h"
#include "larkspan/common/value.h"
#include "larkspan/plugin/log_text.h"
#include "larkspan/plugin/version.h"

namespace larkspan::plugin {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = logging::get_logger("larkspan.plugin.loader");
  return log;
}

// requires.plugins of a manifest as (name, constraint) pairs; constraint is
// empty for null or empty values.
std::vector<std::pair<std::string, std::optional<std::string>>> required_plugins(const Json& manifest) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  if (!manifest.is_object()) return out;
  auto req = manifest.find("requires");
  if (req == manifest.end() || !req->is_object()) return out;
  auto plugins = req->find("plugins");
  if (plugins == req->end() || !plugins->is_object()) return out;
  for (auto it = plugins->begin(); it != plugins->end(); ++it) {
    std::optional<std::string> constraint;
    // A null leaves the constraint unset, so topological_sort tests presence alone; other values
    // become text, whatever their JSON type.
    if (!it.value().is_null()) constraint = value::text_of(it.value());
    out.emplace_back(it.key(), constraint);
  }
  return out;
}

std::string version_of(const Json& manifest) {
  if (manifest.is_object()) {
    auto v = manifest.find("version");
    if (v != manifest.end() && !v->is_null()) return value::text_of(*v);
  }
  return "0.0.0";
}

// Steps shared by both orderings: take the ready candidate with the smallest
// name until none is ready.
std::vector<size_t> kahn(const std::vector<std::string>& names, std::vector<long>& in_degree,
                         const std::vector<std::vector<size_t>>& dependants) {
  // Changes in_degree in place. Sorting again each round lets a newly freed name overtake one
  // already waiting: with b needing a and c free, the queue goes {a, c}, then {b, c}, giving a, b,
  // c. A member of a cycle never reaches 0 and is absent from the result.
  std::vector<size_t> queue, result;
  for (size_t i = 0; i < names.size(); ++i) {
    if (in_degree[i] == 0) queue.push_back(i);
  }
  while (!queue.empty()) {
    std::sort(queue.begin(), queue.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
    size_t i = queue.front();
    queue.erase(queue.begin());
    result.push_back(i);
    for (size_t d : dependants[i]) {
      if (--in_degree[d] == 0) queue.push_back(d);
    }
  }
  return result;
}

}  // namespace

std::string format_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "'" + names[i] + "'";
  }
  return out + "]";
}

std::optional<std::vector<PluginCandidate>> topological_sort(const std::vector<PluginCandidate>& candidates,
                                                              PluginRegistry* registry) {
  // An empty list is a success, kept apart from the no-value answer for candidates of which none
  // could be placed.
  if (candidates.empty()) return std::vector<PluginCandidate>{};
  size_t n = candidates.size();
  std::map<std::string, size_t> index;
  std::vector<std::string> names;
  for (size_t i = 0; i < n; ++i) {
    index.emplace(candidates[i].name, i);
    names.push_back(candidates[i].name);
  }
  std::vector<long> in_degree(n, 0);
  std::vector<std::vector<size_t>> dependants(n);
  std::set<std::string> blocked;

  for (size_t i = 0; i < n; ++i) {
    const auto& c = candidates[i];
    for (const auto& [needed, constraint] : required_plugins(c.manifest)) {
      auto it = index.find(needed);
      if (it == index.end()) {
        logger()->error("插件 '{}' 依赖 '{}'，但 '{}' 不存在或已禁用，阻止加载", c.name, log_safe_text(needed),
                        log_safe_text(needed));
        blocked.insert(c.name);
        if (registry) detail::RegistryLoading(*registry).set_error(c.name, "缺少依赖插件 '" + needed + "'（不存在或已禁用）");
        continue;
      }
      if (constraint && !constraint->empty()) {
        std::string actual = version_of(candidates[it->second].manifest);
        if (!check_version_compat(*constraint, actual)) {
          logger()->error("插件 '{}' 依赖 '{}' {}，但 '{}' 实际版本为 {}，版本不满足约束，阻止加载", c.name,
                          log_safe_text(needed), log_safe_text(*constraint), log_safe_text(needed),
                          log_safe_text(actual));
          blocked.insert(c.name);
          if (registry) {
            detail::RegistryLoading(*registry).set_error(c.name, "依赖版本不满足：'" + needed + "' 要求 " + *constraint + "，实际 " + actual);
          }
          continue;
        }
      }
      // Reached only by a requirement that passed the tests. Count and list must grow together,
      // since kahn takes one off for each entry in dependants. A plug-in that needs itself waits
      // on its own entry and ends as circular.
      in_degree[i] += 1;
      dependants[it->second].push_back(i);
    }
  }
  // Must follow the loop above: a -1 set earlier could be raised to 0 by a later good requirement
  // and look ready. From -1, kahn's decrements only go further down, so a blocked candidate is
  // never queued.
  for (size_t i = 0; i < n; ++i) {
    if (blocked.count(names[i])) in_degree[i] = -1;
  }
  std::vector<size_t> result = kahn(names, in_degree, dependants);
  std::vector<bool> placed(n, false);
  for (size_t i : result) placed[i] = true;

  std::vector<std::string> circular;
  bool remaining = false;
  for (size_t i = 0; i < n; ++i) {
    if (placed[i]) continue;
    remaining = true;
    // Besides the members of a cycle, this takes in candidates waiting on one that was itself
    // blocked or unplaced, since nothing releases them.
    if (!blocked.count(names[i])) circular.push_back(names[i]);
  }
  if (remaining) {
    if (!circular.empty()) {
      logger()->error("检测到循环依赖，以下插件无法加载: {}", format_name_list(circular));
      if (registry) {
        for (const auto& name : circular) detail::RegistryLoading(*registry).set_error(name, "存在循环依赖，无法加载");
      }
    }
    if (!blocked.empty()) {
      std::vector<std::string> b(blocked.begin(), blocked.end());  // std::set: character-code order
      logger()->warn("以下 {} 个插件因依赖问题被阻止加载: {}", b.size(), format_name_list(b));
    }
    // A partial order is still returned: with a free and b needing an absent x, the answer is {a}.
    if (result.empty()) return std::nullopt;
  }
  std::vector<PluginCandidate> out;
  for (size_t i : result) out.push_back(candidates[i]);
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::vector<std::string>>> topological_sort_names(
    const std::vector<std::string>& names_in,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& deps_map) {
  std::vector<std::string> names = names_in;
  // With names sorted first, index order is name order, so the leftovers below come out sorted
  // too.
  std::sort(names.begin(), names.end());
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < names.size(); ++i) index.emplace(names[i], i);
  std::vector<long> in_degree(names.size(), 0);
  std::vector<std::vector<size_t>> dependants(names.size());
  for (const auto& [name, needs] : deps_map) {
    auto it = index.find(name);
    if (it == index.end()) continue;
    for (const auto& needed : needs) {
      auto jt = index.find(needed);
      // An unknown name adds no edge, so it does not hold its dependant back as it would in
      // topological_sort.
      if (jt == index.end()) continue;
      in_degree[it->second] += 1;
      dependants[jt->second].push_back(it->second);
    }
  }
  std::vector<size_t> result = kahn(names, in_degree, dependants);
  std::vector<bool> placed(names.size(), false);
  std::vector<std::string> sorted;
  for (size_t i : result) {
    placed[i] = true;
    sorted.push_back(names[i]);
  }
  std::vector<std::string> left;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!placed[i]) left.push_back(names[i]);
  }
  std::vector<std::vector<std::string>> groups;
  // For a and b needing each other and c free, sorted is {c} and the one group is {a, b}.
  if (!left.empty()) groups.push_back(left);
  return {sorted, groups};
}

}  // namespace larkspan::plugin
