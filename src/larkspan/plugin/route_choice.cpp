#include "larkspan/plugin/route_choice.h"

#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include "larkspan/common/regex.h"
#include "larkspan/plugin/manifest.h"

namespace larkspan::plugin {

namespace {

// What one row's match may cost: a route pattern on a request path needs
// a few thousand backtracking steps at the most, while a pattern made to
// backtrack would otherwise take PCRE2's general limit, seconds of the
// request's time for every row of it, before the route and its deadline
// even begin. A row that reaches these fails to match (match_row).
constexpr MatchLimits kRowLimits{.match = 100'000, .depth = 0, .heap_kib = 16 * 1024};

// Compiled patterns, shared by all threads (a pattern never changes); none
// for one that does not compile.
const Regex* compiled(const std::string& pattern, bool* fresh_failure, std::string* why) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Regex>> cache;
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find(pattern);
  if (it != cache.end()) return it->second.get();
  std::unique_ptr<Regex> re;
  try {
    re = std::make_unique<Regex>(pattern, Regex::NONE, kRowLimits);
  } catch (const std::exception& e) {
    *fresh_failure = true;
    *why = e.what();
  }
  return (cache[pattern] = std::move(re)).get();
}

// The match of `row`'s pattern on `path`, or none; a pattern that does not
// compile or fails to match is reported and passed over.
std::optional<std::pair<const Regex*, Match>> match_row(const RouteEntry& row, const std::string& plugin,
                                                        const std::string& path, const PatternFaultReport& report) {
  bool fresh = false;
  std::string why;
  const Regex* re = compiled(row.pattern, &fresh, &why);
  if (!re) {
    if (fresh && report) report(PatternFault::DoesNotCompile, plugin, row.pattern, why.c_str());
    return std::nullopt;
  }
  try {
    if (auto m = re->match(path)) return std::make_pair(re, std::move(*m));
  } catch (const std::exception& e) {
    if (report) report(PatternFault::MatchFailed, plugin, row.pattern, e.what());
  }
  return std::nullopt;
}

RouteGroups groups_of(const Regex& re, const Match& m) {
  RouteGroups out;
  for (const auto& [name, number] : re.named_groups())
    if (m.matched(static_cast<size_t>(number))) out.emplace_back(name, m.str(static_cast<size_t>(number)));
  return out;
}

std::string group_value(const RouteGroups& groups, const std::string& name) {
  for (const auto& [k, v] : groups)
    if (k == name) return v;
  return {};
}

}  // namespace

bool is_reserved_plugin_name(std::string_view name) { return name == "api" || name == "plugins"; }

std::string reserved_plugin_name_text(const std::string& name) {
  return "插件名 '" + name + "' 不可使用：它会让该插件的路径覆盖其他插件的路由和设置（保留名：api、plugins）";
}

std::string route_path(const std::string& target) {
  std::string rest = target;
  if (auto h = rest.find('#'); h != std::string::npos) rest.erase(h);
  if (auto q = rest.find('?'); q != std::string::npos) rest.erase(q);
  // An absolute form ("http://host/path") or a network path ("//host/path").
  size_t colon = rest.find(':');
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    bool scheme = true;
    for (size_t i = 0; i < colon; ++i) {
      char c = rest[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') scheme = false;
    }
    if (scheme) rest.erase(0, colon + 1);
  }
  if (rest.rfind("//", 0) == 0) {
    size_t slash = rest.find('/', 2);
    rest = slash == std::string::npos ? std::string() : rest.substr(slash);
  }
  size_t last = rest.rfind('/');
  size_t semi = rest.find(';', last == std::string::npos ? 0 : last);
  if (semi != std::string::npos) rest.erase(semi);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  return rest;
}

std::string path_owner(const std::string& path) {
  auto segment = [&](size_t from) -> std::string {
    if (from > path.size()) return "";
    size_t end = path.find('/', from);
    return path.substr(from, end == std::string::npos ? std::string::npos : end - from);
  };
  auto named = [](const std::string& name) {
    return is_valid_plugin_name(name) && !is_reserved_plugin_name(name) ? name : std::string();
  };
  if (path.rfind("/api/plugins/", 0) == 0)
    if (auto a = named(segment(13)); !a.empty()) return a;
  if (path == "/api" || path.rfind("/api/", 0) == 0)
    if (auto b = named(segment(5)); !b.empty()) return b;
  if (!path.empty() && path[0] == '/') return named(segment(1));
  return "";
}

const std::vector<RouteEntry>& settings_routes() {
  static const std::vector<RouteEntry> rows = {
      {"GET", "/api/plugins/(?P<name>[^/]+)/settings$", "_get_plugin_settings"},
      {"GET", "/api/plugins/(?P<name>[^/]+)/settings/(?P<key>[^/]+)", "_get_plugin_setting"},
      {"PUT", "/api/plugins/(?P<name>[^/]+)/settings$", "_put_plugin_settings"},
      {"DELETE", "/api/plugins/(?P<name>[^/]+)/settings/(?P<key>[^/]+)", "_delete_plugin_setting"},
  };
  return rows;
}

bool is_host_operation(const std::string& handler) {
  if (handler == "_handle_health") return true;
  for (const auto& row : settings_routes())
    if (row.handler == handler) return true;
  return false;
}

std::optional<RouteChoice> choose_route(const std::vector<RouteMixinPtr>& mixins,
                                        const std::set<std::string>& installed, const std::string& method,
                                        const std::string& path, const PatternFaultReport& report) {
  for (const auto& row : settings_routes()) {
    if (row.method != method) continue;
    auto m = match_row(row, "", path, report);
    if (!m) continue;
    RouteChoice c;
    c.row = row;
    c.host_handler = true;
    c.groups = groups_of(*m->first, m->second);
    c.plugin = group_value(c.groups, "name");
    return c;
  }
  const std::string owner = path_owner(path);
  const bool owned = !owner.empty() && installed.count(owner) > 0;
  for (const auto& mixin : mixins) {
    const std::string plugin = mixin->owner();
    if (owned && plugin != owner) continue;  // under another installed plug-in's name
    for (const auto& row : mixin->routes()) {
      if (row.method != method) continue;
      auto m = match_row(row, plugin, path, report);
      if (!m) continue;
      RouteChoice c;
      c.row = row;
      c.mixin = mixin;
      if (!mixin->has_handler(row.handler)) {
        if (!is_host_operation(row.handler)) continue;  // no such handler: the next row is tried
        c.host_handler = true;
      }
      c.groups = groups_of(*m->first, m->second);
      c.plugin = plugin;
      if (c.host_handler) {
        // A host operation named by a plug-in's row serves that plug-in only.
        std::erase_if(c.groups, [](const auto& g) { return g.first == "name"; });
        c.groups.emplace_back("name", plugin);
      }
      return c;
    }
  }
  return std::nullopt;
}

std::set<std::string> installed_plugin_names(const PluginRegistry& registry) {
  std::set<std::string> out;
  for (const auto& p : registry.get_plugins())
    if (!is_reserved_plugin_name(p.name)) out.insert(p.name);
  return out;
}

std::string pattern_source_path(const std::string& pattern) {
  // An alternation at the top level can match what its literal beginning
  // does not say.
  int depth = 0;
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') ++i;
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') ++i;  // "[]...]" and "[^]...]" hold a "]"
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == '|' && depth <= 0) {
      return "/";
    }
  }
  static const std::string meta = "\\^$.|?*+()[]{}";
  std::string literal;
  size_t i = pattern.rfind('^', 0) == 0 ? 1 : 0;
  bool exact = false;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == '$') {
      exact = i + 1 == pattern.size();
      break;
    }
    if (c == '?' || c == '*' || c == '{') {
      if (!literal.empty()) literal.pop_back();  // the character before may be absent
      break;
    }
    if (c == '\\') {
      if (i + 1 < pattern.size() && !std::isalnum(static_cast<unsigned char>(pattern[i + 1])) &&
          static_cast<unsigned char>(pattern[i + 1]) < 0x80) {
        literal += pattern[i + 1];
        i += 2;
        continue;
      }
      break;
    }
    if (meta.find(c) != std::string::npos) break;
    literal += c;
    ++i;
  }
  if (literal.empty() || literal[0] != '/') return "/";
  if (!exact) literal.erase(literal.rfind('/') + 1);
  return literal;
}

}  // namespace larkspan::plugin
