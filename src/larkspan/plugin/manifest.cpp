/*
 * Reads a plug-in's manifest and checks it against a JSON schema and a few rules of the host.
 * read_manifest_file turns the file into a Json or throws ValueError; validate_manifest instead
 * gathers messages into a list, and an empty list means the manifest passed. validate_json_schema
 * tests required fields and leaves the rest to validate_properties, which calls back into it for
 * objects inside arrays, with a path that grows at each level to locate errors. The schema is read
 * once and shared under g_schema_mu until reset_schema_cache drops it.
 */
#include "larkspan/plugin/manifest.h"

#include <cctype>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/common/value.h"
#include "larkspan/platform/paths.h"

namespace larkspan::plugin {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = logging::get_logger("larkspan.plugin.loader");
  return log;
}

std::mutex g_schema_mu;
// Null means not read yet. After a failed read it holds an empty object, so the file is not tried
// again until a reset.
std::unique_ptr<Json> g_schema;  // the schema cache
std::filesystem::path g_schema_override;

std::string kind_word(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "str";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    case Json::value_t::null: return "NoneType";
    default: return "object";
  }
}

std::string printed(const Json& v) { return value::display_text(v); }
std::string first50(const std::string& s) { return unicode::truncate(s, 50); }

// Strings are measured by unicode::length rather than in bytes, arrays by their entries, so
// minLength and maxLength apply to both.
size_t length_of(const Json& v) {
  if (v.is_string()) return unicode::length(v.get_ref<const std::string&>());
  return v.size();
}

bool pattern_matches(const std::string& pattern, const std::string& value) {
  try {
    Regex re(pattern);
    return re.match(value).has_value();
  } catch (const std::exception&) {
    return true;  // a pattern that does not compile tests nothing
  }
}

// Canonical text of an entry for the duplicate test: keys sorted, non-ASCII
// as itself, 1 and 1.0 written differently.
std::string canonical(const Json& v) {
  // nlohmann::json keeps object keys sorted, so parsing the text again puts them in order:
  // {"b":1,"a":2} and {"a":2,"b":1} both come out as {"a":2,"b":1}.
  nlohmann::json sorted = nlohmann::json::parse(v.dump());
  return sorted.dump();
}

// Null when obj is not an object or lacks the key; a key holding JSON null still gives a pointer,
// which present() tells apart. The pointer leads into obj and must not outlive it.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  return &*it;
}

bool present(const Json* v) { return v && !v->is_null(); }

// Beside the running program: the folder of its real file (links resolved),
// whatever the working folder, in a build folder and an installed one alike.
std::filesystem::path default_schema_path() {
  std::filesystem::path exe = platform::executable_path();
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(exe, ec);
  if (!ec) exe = real;
  return exe.parent_path() / "larkspan" / "plugin" / "manifest.schema.json";
}

std::string strip_leading_dots(const std::string& p) {
  size_t i = 0;
  while (i < p.size() && p[i] == '.') ++i;
  return p.substr(i);
}

}  // namespace

const Regex& plugin_name_re() {
  // One leading letter plus up to 63 more characters, so a name has 1 to 64. Compiled once, on
  // first use.
  static const Regex re("^[a-z][a-z0-9_]{0,63}$");
  return re;
}

bool is_valid_plugin_name(std::string_view name) {
  // The pattern's $ would accept a trailing line break; a name never has one.
  if (!name.empty() && name.back() == '\n') return false;
  return plugin_name_re().match(name).has_value();
}

// Sets where the next load looks; an empty path goes back to the default place. References that
// load_schema returned earlier dangle after this, so no validation may be running meanwhile.
void detail::reset_schema_cache(const std::filesystem::path& path) {
  std::lock_guard<std::mutex> lock(g_schema_mu);
  g_schema.reset();
  g_schema_override = path;
}

namespace {

// Where the schema file is looked for: <programs' folder>/larkspan/plugin/,
// or the place the tests set. The caller holds g_schema_mu.
std::filesystem::path schema_path() { return g_schema_override.empty() ? default_schema_path() : g_schema_override; }

// The schema (an empty object when the file is missing or not valid JSON;
// then a warning is logged once).
const Json& load_schema() {
  // Held across the file read, so threads arriving together wait for one load instead of each
  // reading the file and logging the warning.
  std::lock_guard<std::mutex> lock(g_schema_mu);
  if (g_schema) return *g_schema;
  auto path = schema_path();
  std::string reason;
  Json schema = Json::object();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    reason = "文件不存在: " + path.string();
  } else {
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    Json parsed = loads_or_discarded(text);
    if (parsed.is_discarded() || !unicode::is_valid_utf8(text)) {
      reason = "JSON 无效: " + path.string();
    } else if (!parsed.is_object()) {
      reason = "不是 JSON 对象: " + path.string();
    } else {
      schema = std::move(parsed);
    }
  }
  if (!reason.empty()) logger()->warn("无法加载 manifest schema: {}，将回退到基本校验", reason);
  // Stored on failure too: the empty object makes validate_manifest skip the schema and run only
  // its name and alias checks.
  g_schema = std::make_unique<Json>(std::move(schema));
  return *g_schema;
}

}  // namespace

// A type that is not a string, such as a list of types, or a word not known here lets every value
// pass.
bool detail::check_type(const Json& value, const Json& expected_type) {
  if (!expected_type.is_string()) return true;
  const std::string& t = expected_type.get_ref<const std::string&>();
  if (t == "string") return value.is_string();
  if (t == "number") return value.is_number();
  // Goes by how the number was written: 1 is an integer, while 1.0 is stored as a float and is
  // not.
  if (t == "integer") return value.is_number_integer();
  if (t == "boolean") return value.is_boolean();
  if (t == "array") return value.is_array();
  if (t == "object") return value.is_object();
  if (t == "null") return value.is_null();
  return true;
}

// Accepts one path segment of 1 to 100 bytes. A slash or percent sign fails the character test, so
// an alias cannot span segments or carry an escape.
bool acceptable_root_alias(std::string_view alias) {
  if (alias.empty() || alias == "." || alias == ".." || alias.size() > 100) return false;
  for (unsigned char c : alias)
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.' && c != '~') return false;
  static const char* const server_paths[] = {"api", "plugins", "__plugin__", "wps-addin", "health"};
  // Compared in lower case and as a whole: "API" is refused like "api", while "api2" is accepted.
  std::string lower(alias);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* p : server_paths)
    if (lower == p) return false;
  return true;
}

std::vector<std::string> validate_manifest(const Json& manifest, const std::string& plugin_name) {
  std::vector<std::string> errors;
  const Json& schema = load_schema();
  if (schema.is_object() && !schema.empty()) errors = detail::validate_json_schema(manifest, schema, "");
  if (manifest.is_object()) {
    const Json* name = member(manifest, "name");
    // A missing or empty name is left to the schema; a filled one that is not a string, such as 5,
    // counts as a mismatch.
    if (name && value::truthy(*name)) {
      bool same = name->is_string() && name->get<std::string>() == plugin_name;
      if (!same) errors.push_back("name 字段 '" + printed(*name) + "' 与目录名 '" + plugin_name + "' 不一致");
    }
    // A root alias is served at the top of the server's address space and
    // opens that path to the plug-in's page: never one of the server's own.
    if (const Json* aliases = member(manifest, "root_aliases"); aliases && aliases->is_array()) {
      for (const auto& a : *aliases) {
        if (!a.is_string() || a.get<std::string>().empty()) continue;
        const std::string quoted = "'" + a.get<std::string>() + "'";
        bool told = false;  // by the schema's pattern already
        // Looks for a message that starts with the field's name and quotes this alias, such as one
        // for root_aliases[0] quoting 'a/b'. Messages added by this loop count too, so a bad alias
        // listed twice is reported once.
        for (const auto& e : errors) told = told || (e.rfind("root_aliases", 0) == 0 && e.find(quoted) != std::string::npos);
        if (!told && !acceptable_root_alias(a.get<std::string>()))
          errors.push_back("root_aliases: 根路径别名 " + quoted + " 无效（须为单个路径段，且不能是服务器自己的路径）");
      }
    }
  }
  return errors;
}

namespace {

// The property walk shared by both validators. The full validator (`full`)
// also tests patterns, array entries that are not objects and extra keys, and
// writes the longer messages; the reduced one nests below object-valued
// properties. `path` is the dotted location of `instance`.
void validate_properties(const Json& instance, const Json& schema, const std::string& path, bool full,
                         std::vector<std::string>& errors) {
  const Json* props = member(schema, "properties");
  if (!props || !props->is_object()) return;
  // Driven by the schema, not the instance: errors follow the order of the schema's properties,
  // and a key that is absent from the instance is no error in this walk.
  for (auto it = props->begin(); it != props->end(); ++it) {
    const std::string& key = it.key();
    const Json& field = it.value();
    const Json* vp = member(instance, key.c_str());
    if (!vp) continue;
    const Json& v = *vp;
    // The reduced walk always joins with a dot, even below an empty path.
    std::string p = (full && path.empty()) ? key : path + "." + key;

    // A wrong type ends the checks for this key, so one mistake does not draw further messages
    // about its length or pattern.
    if (const Json* t = member(field, "type"); t && value::truthy(*t) && !detail::check_type(v, *t)) {
      errors.push_back(p + ": 期望类型 " + printed(*t) + "，实际 " + kind_word(v));
      continue;
    }
    if (v.is_string() || v.is_array()) {
      size_t len = length_of(v);
      // Compared as doubles, so limits written 3 and 3.0 work alike: a string of length 2 fails
      // either.
      if (const Json* m = member(field, "minLength"); present(m) && m->is_number() &&
                                                       static_cast<double>(len) < m->get<double>()) {
        errors.push_back(p + ": 长度 " + std::to_string(len) + (full ? " 小于最小长度 " : " 小于 ") + printed(*m));
      }
      if (const Json* x = member(field, "maxLength"); present(x) && x->is_number() &&
                                                       static_cast<double>(len) > x->get<double>()) {
        errors.push_back(p + ": 长度 " + std::to_string(len) + (full ? " 大于最大长度 " : " 大于 ") + printed(*x));
      }
    }
    if (full) {
      if (const Json* pat = member(field, "pattern");
          pat && pat->is_string() && !pat->get_ref<const std::string&>().empty() && v.is_string() &&
          !pattern_matches(pat->get<std::string>(), v.get<std::string>())) {
        errors.push_back(p + ": '" + first50(v.get<std::string>()) + "' 不匹配模式 " + pat->get<std::string>());
      }
    }
    if (const Json* e = member(field, "enum"); present(e) && e->is_array()) {
      bool found = false;
      for (const auto& option : *e) {
        // The JSON library compares numbers by value, so an enum holding 1 also admits 1.0, unlike
        // the duplicate test below.
        if (option == v) found = true;
      }
      if (!found) {
        errors.push_back(p + ": '" + printed(v) + (full ? "' 不在允许值 " : "' 不在 ") + printed(*e) + " 中");
      }
    }
    if (const Json* u = member(field, "uniqueItems"); u && u->is_boolean() && u->get<bool>() && v.is_array() &&
                                                      v.size() >= 2) {
      std::set<std::string> seen;
      for (size_t i = 0; i < v.size(); ++i) {
        // insert gives false for a text already seen, so the first occurrence passes and later
        // ones are reported: ["a","b","a"] gives one error, at [2].
        if (seen.insert(canonical(v[i])).second) continue;
        std::string where = p + "[" + std::to_string(i) + "]: 重复项";
        errors.push_back(full ? where + " '" + first50(printed(v[i])) + "'" : where);
      }
    }
    const Json* items = member(field, "items");
    if (items && value::truthy(*items) && v.is_array()) {
      for (size_t i = 0; i < v.size(); ++i) {
        std::string q = p + "[" + std::to_string(i) + "]";
        const Json& entry = v[i];
        // Objects in an array go back through validate_json_schema, so they get the required test
        // and the full walk even when this walk is the reduced one.
        if (entry.is_object() && items->is_object()) {
          auto sub = detail::validate_json_schema(entry, *items, q);
          errors.insert(errors.end(), sub.begin(), sub.end());
        } else if (full && items->is_object() && items->contains("type")) {
          const Json& t = (*items)["type"];
          if (!detail::check_type(entry, t)) errors.push_back(q + ": 期望类型 " + printed(t));
          const Json* ip = member(*items, "pattern");
          if (entry.is_string() && ip && ip->is_string() && !ip->get_ref<const std::string&>().empty() &&
              !pattern_matches(ip->get<std::string>(), entry.get<std::string>())) {
            errors.push_back(q + ": '" + first50(entry.get<std::string>()) + "' 不匹配模式 " + ip->get<std::string>());
          }
        }
      }
    }
    // Recurses directly, not through validate_json_schema, so no required list is read at this
    // depth. Each call also goes one level down in the schema, which bounds the recursion.
    if (const Json* np = member(field, "properties"); np && np->is_object() && !np->empty() && v.is_object()) {
      validate_properties(v, field, p, /*full=*/false, errors);
    }
    if (full) {
      if (const Json* ap = member(field, "additionalProperties"); ap && ap->is_boolean() && !ap->get<bool>() &&
                                                                 v.is_object()) {
        // Null when the field declares no properties; then each key of v counts as extra.
        const Json* allowed = member(field, "properties");
        for (auto kv = v.begin(); kv != v.end(); ++kv) {
          bool ok = allowed && allowed->is_object() && allowed->contains(kv.key());
          if (!ok) errors.push_back(p + ": 不允许的额外字段 '" + kv.key() + "'");
        }
      }
    }
  }
}

}  // namespace

std::vector<std::string> detail::validate_json_schema(const Json& instance, const Json& schema,
                                                     const std::string& path) {
  std::vector<std::string> errors;
  std::string prefix = path.empty() ? "根对象" : "\"" + strip_leading_dots(path) + "\"";
  if (const Json* req = member(schema, "required"); req && req->is_array()) {
    for (const auto& name_json : *req) {
      std::string name = value::text_of(name_json);
      // An instance that is not an object has no fields, so each required name is reported as
      // missing.
      const Json* v = instance.is_object() ? member(instance, name.c_str()) : nullptr;
      if (!v) {
        errors.push_back(prefix + "缺少必需字段: " + name);
      } else if (v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty())) {
        // Null and the empty string count as not filled in; 0, false and an empty array pass.
        errors.push_back(prefix + "." + name + " 不能为空");
      }
    }
  }
  if (!instance.is_object()) return errors;
  validate_properties(instance, schema, path, /*full=*/true, errors);
  return errors;
}

Json read_manifest_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ValueError("无法读取文件");
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // The file is read as plain UTF-8: a byte-order mark is not JSON.
  if (str::starts_with(text, "\xEF\xBB\xBF")) {
    throw ValueError("Unexpected UTF-8 BOM: line 1 column 1 (char 0)");
  }
  if (!unicode::is_valid_utf8(text)) throw ValueError("不是有效的 UTF-8 文本");
  // Depth is measured on the raw text, before a Json is built, because later steps such as dump()
  // recurse once per nested level.
  if (!json_depth_within_limit(text)) throw ValueError(json_too_deep_message());
  // An empty file also fails here. The parser's error is rethrown as ValueError, so callers meet
  // the same type as for the refusals above.
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw ValueError(e.what());
  }
}

}  // namespace larkspan::plugin
