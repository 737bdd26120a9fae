/*
 * Takes the data folder and process id from a health answer or a command line and compares a
 * claimed folder with ours. A health body that does not parse or has another shape gives no value
 * and no error.
 */
#include "larkspan/launcher/data_dir_claim.h"

#include "larkspan/common/json.h"
#include "larkspan/common/strings.h"
#include "larkspan/platform/same_path.h"

namespace larkspan::launcher {

namespace {

std::optional<Json> parse_object(std::string_view body) {
  try {
    Json doc = Json::parse(body);
    if (doc.is_object()) return doc;
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> health_data_dir(std::string_view body) {
  auto doc = parse_object(body);
  if (!doc) return std::nullopt;
  auto text_at = [](const Json& obj) -> std::optional<std::string> {
    // Empty text counts as no claim, so an empty "data_dir" at the top still lets the one inside
    // "data" be used.
    auto it = obj.find("data_dir");
    if (it != obj.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    return std::nullopt;
  };
  if (auto top = text_at(*doc)) return top;
  auto data = doc->find("data");
  if (data != doc->end() && data->is_object()) return text_at(*data);
  return std::nullopt;
}

std::optional<std::int64_t> health_pid(std::string_view body) {
  auto doc = parse_object(body);
  if (!doc) return std::nullopt;
  auto it = doc->find("pid");
  // A pid of 12.0 or "12" is not a JSON integer and gives no value.
  if (it == doc->end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::optional<std::string> argv_data_dir(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    // The first match wins; a bare "--data-dir" as the last argument has no value and is passed
    // over.
    if (argv[i] == "--data-dir" && i + 1 < argv.size()) return argv[i + 1];
    // The prefix is 11 characters long, so "--data-dir=/x" gives "/x"; "--data-dir=" gives empty
    // text, which same_data_dir() refuses.
    if (str::starts_with(argv[i], "--data-dir=")) return argv[i].substr(11);
  }
  return std::nullopt;
}

bool same_data_dir(const std::string& claimed, const std::filesystem::path& ours) {
  if (claimed.empty() || ours.empty()) return false;
  return platform::same_path(claimed, ours);
}

}  // namespace larkspan::launcher
