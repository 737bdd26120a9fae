// Dependency order of plug-ins (Kahn's algorithm): every dependency before
// its dependants and, among the plug-ins ready at one moment, the smallest
// name (plain character-code order) first.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "larkspan/common/json.h"
#include "larkspan/plugin/registry.h"

namespace larkspan::plugin {

// One plug-in found by the scan.
struct PluginCandidate {
  std::string name;
  std::filesystem::path dir;
  Json manifest;
  bool user_disabled = false;
};

// Orders the candidates by requires.plugins. A candidate that needs a plug-in
// that is not a candidate, or one whose version fails the constraint, is
// blocked (left out); candidates left over that are not blocked are reported
// as circular. Reports go to the log and, with a registry, to its error map.
// Answers no value when candidates were given and none could be placed.
std::optional<std::vector<PluginCandidate>> topological_sort(const std::vector<PluginCandidate>& candidates,
                                                              PluginRegistry* registry = nullptr);

// The same order over plain names, without version tests or reports:
// (sorted names, circular groups — empty, or one group of every name left
// over, in name order).
std::pair<std::vector<std::string>, std::vector<std::vector<std::string>>> topological_sort_names(
    const std::vector<std::string>& names, const std::vector<std::pair<std::string, std::vector<std::string>>>& deps_map);

// ['a', 'b'] — the form names take in log lines.
std::string format_name_list(const std::vector<std::string>& names);

}  // namespace larkspan::plugin
