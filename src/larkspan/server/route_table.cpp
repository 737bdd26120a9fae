/*
 * Turns a request's method and target into the row that answers it and the values its handler
 * reads, and gives the size limit for that row's body. The rows are fixed; they are compiled once,
 * on first use, and kept unchanged for the life of the program. A lookup splits the target into
 * path and query, decodes the query into a map, then tries the rows from the top, so their order
 * decides which handler wins. Path groups are decoded after the match and query values laid over
 * them. Admission uses the same lookup, so a change here also shifts which plug-in page requests
 * are let in.
 */
#include "larkspan/server/route_table.h"

#include <algorithm>
#include <cctype>

#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/server/routes/addin.h"
#include "larkspan/server/routes/assets.h"
#include "larkspan/server/routes/banks.h"
#include "larkspan/server/routes/basket.h"
#include "larkspan/server/routes/exam.h"
#include "larkspan/server/routes/health.h"
#include "larkspan/server/routes/knowledge_points.h"
#include "larkspan/server/routes/metadata.h"
#include "larkspan/server/routes/pdf.h"
#include "larkspan/server/routes/plugins.h"
#include "larkspan/server/routes/questions.h"
#include "larkspan/server/routes/system.h"
#include "larkspan/server/routes/update.h"

namespace larkspan::server {

namespace {
// The optional last value of a row, given by bank import, plug-in install and the four
// /__plugin__/ rows; the others take that field's default. It is independent of the size class:
// bank import pairs it with kSmallBody, plug-in install with kWholeBody.
constexpr bool kAnyBody = true;
// What each row's body may hold (route_body_limit): question contents with
// their pictures, uploads and forwarded requests take the whole configured
// limit; lists of ids, rules, orders and imported trees, and texts to save,
// 16 MiB; everything else (settings, names, paths, single items) 1 MiB.
constexpr BodyLimit kWholeBody{BodyLimit::Size::Whole};
constexpr BodyLimit kListBody{BodyLimit::Size::List};
constexpr BodyLimit kSmallBody{BodyLimit::Size::Small};
}  // namespace

// The configured cap bounds every class, so a row's own limit can lower it but never raise it.
// With a cap of 100 MiB the classes get 100, 16 and 1 MiB; with 8 MiB they get 8, 8 and 1; with
// 512 KiB all three get 512 KiB.
std::uint64_t route_body_limit(const Route& route, std::uint64_t cap) {
  // 16 << 20 is 16,777,216 bytes. The type matches that of cap because std::min takes two
  // arguments of one type.
  constexpr std::uint64_t kListBytes = std::uint64_t{16} << 20;
  constexpr std::uint64_t kSmallBytes = std::uint64_t{1} << 20;
  switch (route.body.size) {
    case BodyLimit::Size::Whole: return cap;
    case BodyLimit::Size::List: return std::min(cap, kListBytes);
    // Small leaves the switch for the last return, which also catches a value outside the
    // enumerators: the strictest limit is the fallback.
    case BodyLimit::Size::Small: break;
  }
  return std::min(cap, kSmallBytes);
}

// Order is a rule here: resolve_route takes the first row whose method and pattern fit. Literal
// paths must stay above group rows of the same method and shape, or GET /api/questions/types would
// be read as a question with id "types". The last row takes any GET of two or more segments
// (/foo/bar.js gives alias "foo", subpath "bar.js"), so it stays last. Group names are the keys
// handlers read from RouteArgs, and admission compares the three plug-in row names as text, so
// renaming either needs a change there too.
const std::vector<Route>& route_entries() {
  using namespace routes;
  // clang-format off
  static const std::vector<Route> rows = {
      {"GET", R"re(^/wps-addin(?:/(?P<subpath>.*))?$)re", "_wps_addin", route_handler<&AddinRoutes::wps_addin>, kSmallBody},
      {"GET", R"re(^/health$)re", "_health", route_handler<&HealthRoutes::health>, kSmallBody},
      {"GET", R"re(^/api/version$)re", "_version", route_handler<&HealthRoutes::version>, kSmallBody},
      {"GET", R"re(^/api/check-update$)re", "_check_update", route_handler<&UpdateRoutes::check_update>, kSmallBody},
      {"GET", R"re(^/api/questions/usage/stats$)re", "_usage_stats", route_handler<&QuestionRoutes::usage_stats>, kSmallBody},
      {"POST", R"re(^/api/questions/usage/export$)re", "_usage_export", route_handler<&QuestionRoutes::usage_export>, kListBody},
      {"POST", R"re(^/api/questions/usage/cleanup$)re", "_usage_cleanup", route_handler<&QuestionRoutes::usage_cleanup>, kListBody},
      {"GET", R"re(^/api/questions/usage$)re", "_usage_stats", route_handler<&QuestionRoutes::usage_stats>, kSmallBody},
      {"GET", R"re(^/api/questions/(?P<id>[^/]+)/usage$)re", "_question_usage", route_handler<&QuestionRoutes::question_usage>, kSmallBody},
      {"GET", R"re(^/api/questions/(?P<id>[^/]+)/media/(?P<rid>[^/]+)$)re", "_question_media", route_handler<&QuestionRoutes::question_media>, kSmallBody},
      {"GET", R"re(^/api/questions/types$)re", "_question_types", route_handler<&QuestionRoutes::question_types>, kSmallBody},
      {"GET", R"re(^/api/questions/difficulties$)re", "_question_difficulties", route_handler<&QuestionRoutes::question_difficulties>, kSmallBody},
      {"GET", R"re(^/api/questions/count$)re", "_question_count", route_handler<&QuestionRoutes::question_count>, kSmallBody},
      {"GET", R"re(^/api/questions/search$)re", "_question_list", route_handler<&QuestionRoutes::question_list>, kSmallBody},
      {"GET", R"re(^/api/questions$)re", "_question_list", route_handler<&QuestionRoutes::question_list>, kSmallBody},
      {"POST", R"re(^/api/questions/import$)re", "_question_import", route_handler<&QuestionRoutes::question_import>, kWholeBody},
      {"POST", R"re(^/api/questions/batch-import$)re", "_question_batch_import", route_handler<&QuestionRoutes::question_batch_import>, kWholeBody},
      {"POST", R"re(^/api/questions/parse-docx$)re", "_question_parse_docx", route_handler<&QuestionRoutes::question_parse_docx>, kSmallBody},
      {"POST", R"re(^/api/questions/template$)re", "_question_template", route_handler<&QuestionRoutes::question_template>, kSmallBody},
      {"POST", R"re(^/api/questions/template-sync$)re", "_question_template_sync", route_handler<&QuestionRoutes::question_template_sync>, kSmallBody},
      {"POST", R"re(^/api/questions/(?P<id>[^/]+)/edit-template$)re", "_question_edit_template", route_handler<&QuestionRoutes::question_edit_template>, kSmallBody},
      {"POST", R"re(^/api/questions$)re", "_question_create", route_handler<&QuestionRoutes::question_create>, kWholeBody},
      {"PUT", R"re(^/api/questions/(?P<id>[^/]+)/edit$)re", "_question_edit", route_handler<&QuestionRoutes::question_edit>, kWholeBody},
      {"POST", R"re(^/api/questions/batch-delete$)re", "_question_batch_delete", route_handler<&QuestionRoutes::question_batch_delete>, kListBody},
      {"POST", R"re(^/api/questions/batch-edit$)re", "_question_batch_edit", route_handler<&QuestionRoutes::question_batch_edit>, kListBody},
      {"GET", R"re(^/api/questions/(?P<id>[^/]+)$)re", "_question_detail", route_handler<&QuestionRoutes::question_detail>, kSmallBody},
      {"DELETE", R"re(^/api/questions/(?P<id>[^/]+)$)re", "_question_delete", route_handler<&QuestionRoutes::question_delete>, kSmallBody},
      {"PUT", R"re(^/api/knowledge-points/move$)re", "_kp_move", route_handler<&KnowledgePointRoutes::kp_move>, kListBody},
      {"PUT", R"re(^/api/knowledge-points/reorder$)re", "_kp_reorder", route_handler<&KnowledgePointRoutes::kp_reorder>, kListBody},
      {"POST", R"re(^/api/knowledge-points/import$)re", "_kp_import", route_handler<&KnowledgePointRoutes::kp_import>, kListBody},
      {"GET", R"re(^/api/knowledge-points/export$)re", "_kp_export", route_handler<&KnowledgePointRoutes::kp_export>, kSmallBody},
      {"GET", R"re(^/api/knowledge/chapters$)re", "_knowledge_chapters", route_handler<&KnowledgePointRoutes::knowledge_chapters>, kSmallBody},
      {"GET", R"re(^/api/knowledge/points$)re", "_knowledge_points", route_handler<&KnowledgePointRoutes::knowledge_points>, kSmallBody},
      {"GET", R"re(^/api/metadata/knowledge-points$)re", "_kp_tree", route_handler<&KnowledgePointRoutes::kp_tree>, kSmallBody},
      {"POST", R"re(^/api/metadata/knowledge-points$)re", "_kp_create", route_handler<&KnowledgePointRoutes::kp_create>, kSmallBody},
      {"PUT", R"re(^/api/metadata/knowledge-points/(?P<id>[^/]+)$)re", "_kp_update", route_handler<&KnowledgePointRoutes::kp_update>, kSmallBody},
      {"DELETE", R"re(^/api/metadata/knowledge-points/(?P<id>[^/]+)$)re", "_kp_delete", route_handler<&KnowledgePointRoutes::kp_delete>, kSmallBody},
      {"GET", R"re(^/api/metadata/change-log$)re", "_change_log_list", route_handler<&MetadataRoutes::change_log_list>, kSmallBody},
      {"POST", R"re(^/api/metadata/change-log/cleanup$)re", "_change_log_cleanup", route_handler<&MetadataRoutes::change_log_cleanup>, kListBody},
      {"GET", R"re(^/api/banks/(?P<path>[^/]+)/export-info$)re", "_bank_export_info", route_handler<&BankRoutes::bank_export_info>, kSmallBody},
      {"GET", R"re(^/api/banks/(?P<path>[^/]+)/stats$)re", "_bank_stats", route_handler<&BankRoutes::bank_stats>, kSmallBody},
      {"POST", R"re(^/api/banks/(?P<path>[^/]+)/export$)re", "_bank_export", route_handler<&BankRoutes::bank_export>, kSmallBody},
      {"POST", R"re(^/api/banks/import$)re", "_bank_import_file", route_handler<&BankRoutes::bank_import_file>, kSmallBody, kAnyBody},
      {"POST", R"re(^/api/banks/create$)re", "_banks_create", route_handler<&BankRoutes::banks_create>, kSmallBody},
      {"PUT", R"re(^/api/banks/reorder$)re", "_banks_reorder", route_handler<&BankRoutes::banks_reorder>, kListBody},
      {"GET", R"re(^/api/banks$)re", "_banks_list", route_handler<&BankRoutes::banks_list>, kSmallBody},
      {"POST", R"re(^/api/banks$)re", "_banks_register", route_handler<&BankRoutes::banks_register>, kSmallBody},
      {"PUT", R"re(^/api/banks/(?P<path>[^/]+)$)re", "_bank_update", route_handler<&BankRoutes::bank_update>, kSmallBody},
      {"DELETE", R"re(^/api/banks/(?P<path>[^/]+)$)re", "_bank_delete", route_handler<&BankRoutes::bank_delete>, kSmallBody},
      {"GET", R"re(^/api/dbs$)re", "_db_list", route_handler<&BankRoutes::db_list>, kSmallBody},
      {"POST", R"re(^/api/dbs$)re", "_db_register", route_handler<&BankRoutes::db_register>, kSmallBody},
      {"DELETE", R"re(^/api/dbs(?P<path>.+)$)re", "_db_unregister", route_handler<&BankRoutes::db_unregister>, kSmallBody},
      {"GET", R"re(^/api/basket$)re", "_basket_list", route_handler<&BasketRoutes::basket_list>, kSmallBody},
      {"POST", R"re(^/api/basket/add$)re", "_basket_add", route_handler<&BasketRoutes::basket_add>, kListBody},
      {"POST", R"re(^/api/basket/remove$)re", "_basket_remove", route_handler<&BasketRoutes::basket_remove>, kListBody},
      {"PUT", R"re(^/api/basket/sort$)re", "_basket_sort", route_handler<&BasketRoutes::basket_sort>, kListBody},
      {"PUT", R"re(^/api/basket/score$)re", "_basket_score", route_handler<&BasketRoutes::basket_score>, kListBody},
      {"DELETE", R"re(^/api/basket/clear$)re", "_basket_clear", route_handler<&BasketRoutes::basket_clear>, kSmallBody},
      {"GET", R"re(^/api/basket/settings$)re", "_basket_settings_get", route_handler<&BasketRoutes::basket_settings_get>, kSmallBody},
      {"PUT", R"re(^/api/basket/settings$)re", "_basket_settings_save", route_handler<&BasketRoutes::basket_settings_save>, kSmallBody},
      {"GET", R"re(^/api/basket/snapshots$)re", "_basket_snapshots_list", route_handler<&BasketRoutes::basket_snapshots_list>, kSmallBody},
      {"POST", R"re(^/api/basket/snapshots$)re", "_basket_snapshots_create", route_handler<&BasketRoutes::basket_snapshots_create>, kSmallBody},
      {"GET", R"re(^/api/basket/snapshots/(?P<snapshot_id>[^/]+)$)re", "_basket_snapshots_detail", route_handler<&BasketRoutes::basket_snapshots_detail>, kSmallBody},
      {"POST", R"re(^/api/basket/snapshots/(?P<snapshot_id>[^/]+)/restore$)re", "_basket_snapshots_restore", route_handler<&BasketRoutes::basket_snapshots_restore>, kSmallBody},
      {"DELETE", R"re(^/api/basket/snapshots/(?P<snapshot_id>[^/]+)$)re", "_basket_snapshots_delete", route_handler<&BasketRoutes::basket_snapshots_delete>, kSmallBody},
      {"POST", R"re(^/api/basket/snapshots/(?P<snapshot_id>[^/]+)/export$)re", "_basket_snapshots_export", route_handler<&BasketRoutes::basket_snapshots_export>, kSmallBody},
      {"POST", R"re(^/api/basket/export$)re", "_basket_export", route_handler<&BasketRoutes::basket_export>, kSmallBody},
      {"POST", R"re(^/api/basket/import-preview$)re", "_basket_import_preview", route_handler<&BasketRoutes::basket_import_preview>, kListBody},
      {"POST", R"re(^/api/basket/import$)re", "_basket_import", route_handler<&BasketRoutes::basket_import>, kListBody},
      {"POST", R"re(^/api/exam/compose$)re", "_exam_compose", route_handler<&ExamRoutes::exam_compose>, kListBody},
      {"POST", R"re(^/api/exam/auto$)re", "_exam_auto", route_handler<&ExamRoutes::exam_auto>, kListBody},
      {"POST", R"re(^/api/exam/auto-select$)re", "_exam_auto_select", route_handler<&ExamRoutes::exam_auto_select>, kListBody},
      {"GET", R"re(^/api/exam/history$)re", "_exam_history", route_handler<&ExamRoutes::exam_history>, kSmallBody},
      {"GET", R"re(^/api/task/(?P<id>[^/]+)/status$)re", "_task_status", route_handler<&SystemRoutes::task_status>, kSmallBody},
      {"GET", R"re(^/api/settings$)re", "_settings_get", route_handler<&SystemRoutes::settings_get>, kSmallBody},
      {"PUT", R"re(^/api/settings$)re", "_settings_set", route_handler<&SystemRoutes::settings_set>, kSmallBody},
      {"POST", R"re(^/api/util/xml-to-docx$)re", "_util_xml_to_docx", route_handler<&SystemRoutes::util_xml_to_docx>, kWholeBody},
      {"POST", R"re(^/api/util/temp-file$)re", "_util_temp_file_delete", route_handler<&SystemRoutes::util_temp_file_delete>, kSmallBody},
      {"POST", R"re(^/api/util/opc-to-html$)re", "_util_opc_to_html", route_handler<&SystemRoutes::util_opc_to_html>, kWholeBody},
      {"POST", R"re(^/api/pdf/rasterize$)re", "_pdf_rasterize", route_handler<&PdfRoutes::pdf_rasterize>, kSmallBody},
      {"GET", R"re(^/api/assets/(?P<subpath>.+)$)re", "_handle_asset", route_handler<&AssetRoutes::handle_asset>, kSmallBody},
      {"GET", R"re(^/api/config$)re", "_config", route_handler<&HealthRoutes::config>, kSmallBody},
      {"POST", R"re(^/api/config/save-txt$)re", "_config_save_txt", route_handler<&HealthRoutes::config_save_txt>, kListBody},
      {"POST", R"re(^/api/config/read-txt$)re", "_config_read_txt", route_handler<&HealthRoutes::config_read_txt>, kSmallBody},
      {"GET", R"re(^/api/plugins$)re", "_plugins_list", route_handler<&PluginHostRoutes::plugins_list>, kSmallBody},
      {"GET", R"re(^/api/plugins/dependencies$)re", "_plugins_dependencies", route_handler<&PluginHostRoutes::plugins_dependencies>, kSmallBody},
      {"POST", R"re(^/api/plugins/install$)re", "_plugins_install", route_handler<&PluginHostRoutes::plugins_install>, kWholeBody, kAnyBody},
      {"POST", R"re(^/api/plugins/(?P<name>[^/]+)/enable$)re", "_plugins_enable", route_handler<&PluginHostRoutes::plugins_enable>, kSmallBody},
      {"POST", R"re(^/api/plugins/(?P<name>[^/]+)/disable$)re", "_plugins_disable", route_handler<&PluginHostRoutes::plugins_disable>, kSmallBody},
      {"DELETE", R"re(^/api/plugins/(?P<name>[^/]+)$)re", "_plugins_uninstall", route_handler<&PluginHostRoutes::plugins_uninstall>, kSmallBody},
      {"GET", R"re(^/plugins/(?P<name>[^/]+)/frontend/(?P<subpath>.+)$)re", "_serve_plugin_file", route_handler<&PluginHostRoutes::serve_plugin_file>, kSmallBody},
      {"POST", R"re(^/api/plugin-worker/start$)re", "_plugin_worker_start", route_handler<&PluginHostRoutes::plugin_worker_start>, kSmallBody},
      {"POST", R"re(^/api/plugin-worker/stop$)re", "_plugin_worker_stop", route_handler<&PluginHostRoutes::plugin_worker_stop>, kSmallBody},
      {"GET", R"re(^/__plugin__/(?P<proxy_path>.+)$)re", "_plugin_proxy_handler", route_handler<&PluginHostRoutes::plugin_proxy_handler>, kWholeBody, kAnyBody},
      {"POST", R"re(^/__plugin__/(?P<proxy_path>.+)$)re", "_plugin_proxy_handler", route_handler<&PluginHostRoutes::plugin_proxy_handler>, kWholeBody, kAnyBody},
      {"PUT", R"re(^/__plugin__/(?P<proxy_path>.+)$)re", "_plugin_proxy_handler", route_handler<&PluginHostRoutes::plugin_proxy_handler>, kWholeBody, kAnyBody},
      {"DELETE", R"re(^/__plugin__/(?P<proxy_path>.+)$)re", "_plugin_proxy_handler", route_handler<&PluginHostRoutes::plugin_proxy_handler>, kWholeBody, kAnyBody},
      {"GET", R"re(^/(?P<alias>[^/]+)/(?P<subpath>.+)$)re", "_serve_plugin_root_resource", route_handler<&PluginHostRoutes::serve_plugin_root_resource>, kSmallBody},
  };
  // clang-format on
  return rows;
}

// Reads the names from the pattern's text, in order of appearance: the question media row gives
// "id" and "rid", a row without named groups an empty list. resolve_route needs them to know which
// values to copy out of a match.
std::vector<std::string> pattern_group_names(const std::string& pattern) {
  std::vector<std::string> names;
  for (size_t pos = pattern.find("(?P<"); pos != std::string::npos; pos = pattern.find("(?P<", pos + 1)) {
    // The opening mark is four characters long, so the name starts at pos + 4. In the /__plugin__/
    // pattern pos is 13 and '>' is at 27, which leaves 27 - 13 - 4 = 10 characters: "proxy_path".
    size_t end = pattern.find('>', pos + 4);
    if (end == std::string::npos) break;
    names.push_back(pattern.substr(pos + 4, end - pos - 4));
  }
  return names;
}

// Built on the first call; the language makes that initialization run once even when several
// threads arrive together. Later calls only read it, so they need no lock, and a pointer to one of
// its routes stays valid as long as the program runs.
const std::vector<CompiledRoute>& compiled_routes() {
  static const std::vector<CompiledRoute> routes = [] {
    std::vector<CompiledRoute> out;
    // Keeps the order of route_entries, on which first-match lookup depends.
    for (const auto& r : route_entries()) out.push_back(CompiledRoute{r, Regex(r.pattern), pattern_group_names(r.pattern)});
    return out;
  }();
  return routes;
}

// ---- target and query ----

std::string unquote(const std::string& s) {
  // Text without an escape is returned as it came, with no UTF-8 repair. A '+' is left alone too,
  // since it means a space only in a query; parse_query handles that itself.
  if (s.find('%') == std::string::npos) return s;
  // Escapes can spell any bytes, so the repair must come after decoding: "%FF" is plain ASCII
  // before it and invalid UTF-8 after.
  return unicode::sanitize_utf8(str::percent_decode(s));
}

std::pair<std::string, std::string> split_target(const std::string& target) {
  std::string rest = target;
  // The fragment goes first, so a ':' or '?' inside it cannot be taken for a scheme or a query
  // below.
  if (auto h = rest.find('#'); h != std::string::npos) rest.erase(h);
  // scheme
  size_t colon = rest.find(':');
  // The usual target starts with '/', fails the letter test and keeps its colons, as in
  // "/api/basket?db_path=C:/a.db". The cast is needed because isalpha is undefined for negative
  // char values, which non-ASCII bytes can be.
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    bool scheme = true;
    // One character outside the scheme alphabet before the colon, such as the '/' in "a/b:c",
    // means the colon belongs to the path and nothing is cut.
    for (size_t i = 0; i < colon; ++i) {
      char c = rest[i];
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) scheme = false;
    }
    if (scheme) rest.erase(0, colon + 1);
  }
  // Drops the host and port, whether or not a scheme came before. A bare target with two leading
  // slashes is therefore read as host plus path: "//api/banks" gives "/banks". With nothing after
  // the host both results are empty, and "//host?x=1" gives an empty path with query "x=1".
  if (rest.rfind("//", 0) == 0) {
    size_t end = rest.find_first_of("/?", 2);
    rest = end == std::string::npos ? std::string() : rest.substr(end);
  }
  std::string path = rest, query;
  // Only the first '?' splits; later ones stay part of the query.
  if (auto q = rest.find('?'); q != std::string::npos) {
    path = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  // Parameters after ';' are cut from the last segment only: "/a;b/c;v=1" becomes "/a;b/c". A
  // literal ';' in a last segment must arrive as %3B to survive.
  size_t last_slash = path.rfind('/');
  size_t semi = path.find(';', last_slash == std::string::npos ? 0 : last_slash);
  if (semi != std::string::npos) path.erase(semi);
  return {path, query};
}

// Gives one decoded value per key: "a=1&a=2&b=&c&_t=5" yields just a = "1". An empty query gives
// an empty map.
RouteValues parse_query(const std::string& query) {
  RouteValues out;
  for (const auto& pair : str::split(query, "&")) {
    size_t eq = pair.find('=');
    // A piece without '=' is skipped. The split is at the first '=', so "q=a=b" gives the value
    // "a=b".
    if (eq == std::string::npos) continue;
    // '+' becomes a space before decoding, so that an encoded plus survives: "a+b%2Bc" gives "a
    // b+c". The other way round it would give "a b c".
    std::string k = unquote(str::replace_all(pair.substr(0, eq), "+", " "));
    std::string v = unquote(str::replace_all(pair.substr(eq + 1), "+", " "));
    // Dropped before it can claim the key, so "a=&a=2" gives "2" and an empty parameter never
    // blanks a path group. Handlers cannot tell an empty parameter from an absent one.
    if (v.empty()) continue;
    out.emplace(k, v);  // the first value of a key counts
  }
  // Handlers never see this key; since it is erased after decoding, an escaped spelling of it goes
  // too.
  out.erase("_t");
  return out;
}

// Methods are compared exactly and no row is for HEAD, so a caller that wants HEAD treated as GET
// must pass "GET", as plugin_route does. No value means that no row fits; it does not tell an
// unknown path from a wrong method.
std::optional<RouteMatch> resolve_route(const std::string& method, const std::string& target) {
  auto [path, query] = split_target(target);
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto params = parse_query(query);
  for (const auto& route : compiled_routes()) {
    if (route.route.method != method) continue;
    // Matched while still encoded, so that an encoded slash stays inside one segment:
    // "/api/banks/C%3A%2Fa.db/stats" fits the stats row, and its path value is decoded afterwards
    // to "C:/a.db".
    auto m = route.regex.match(path);
    if (!m) continue;
    RouteMatch out{nullptr, {}};
    out.route = &route.route;
    for (const auto& name : route.group_names) {
      int idx = route.regex.group_index(name);
      // A group that took no part is left out rather than stored empty, so RouteArgs::text gives
      // its fallback: "/wps-addin" has no subpath, nor has "/wps-addin/", whose slash was stripped
      // above.
      if (idx >= 0 && m->matched(static_cast<size_t>(idx))) out.values[name] = unquote(std::string(m->group(name)));
    }
    // Query values are written last and win over path groups: "/api/questions/7?id=9" reaches the
    // handler with id "9". Keys the pattern does not name are added as well, which is how handlers
    // get parameters such as db_path.
    for (const auto& [k, v] : params) out.values[k] = v;
    return out;
  }
  // GET /foo ends here, for example, while GET /foo/bar is taken by the root alias row.
  return std::nullopt;
}

}  // namespace larkspan::server
