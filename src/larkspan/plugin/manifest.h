// Plug-in manifests (manifest.json) and their validation.
//
// A manifest is one JSON object kept as parsed; readers take the keys they
// need with their own defaults. Validation has two layers: the schema file
// manifest.schema.json (found in larkspan/plugin beside the programs, read at
// most once per process) checked by the small validator below, then the rule
// that a present `name` equals the folder name. Validation never throws on
// manifest content: every problem becomes one message, in the order the tests
// run.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/common/json.h"
#include "larkspan/common/regex.h"

namespace larkspan::plugin {

// ^[a-z][a-z0-9_]{0,63}$
const Regex& plugin_name_re();
bool is_valid_plugin_name(std::string_view name);

// Whether a root alias may be served at the top of the server's address
// space: one plain path segment (letters, digits, "-", "_", ".", "~"; not
// "." or "..", at most 100 characters) that names none of the server's own
// paths (/api, /plugins, /__plugin__, /wps-addin, /health; in any case).
bool acceptable_root_alias(std::string_view alias);

// The manifest's faults against the schema shipped beside the programs
// (<programs' folder>/larkspan/plugin/manifest.schema.json, read once; a
// missing or broken one logs a warning and checks nothing), a "name" that
// differs from the folder's, and root aliases that are not acceptable.
std::vector<std::string> validate_manifest(const Json& manifest, const std::string& plugin_name);

namespace detail {
// Forgets the cached schema; the next check reads `path` (or the default
// place when empty). For tests.
void reset_schema_cache(const std::filesystem::path& path = {});
// The faults of `instance` against `schema` (required, then properties).
std::vector<std::string> validate_json_schema(const Json& instance, const Json& schema, const std::string& path = "");
// Whether `value` is of the schema type named (any other type name passes).
bool check_type(const Json& value, const Json& expected_type);
}  // namespace detail

// Reads manifest.json: UTF-8 JSON without a byte-order mark. Throws ValueError
// with the reader's description when the file cannot be read or parsed.
Json read_manifest_file(const std::filesystem::path& file);

}  // namespace larkspan::plugin
