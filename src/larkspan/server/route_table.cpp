#include "larkspan/server/route_table.h"

#include <set>

namespace larkspan::server {

const std::vector<RouteEntry>& route_entries() {
  static const std::vector<RouteEntry> rows = {
      {"GET", R"re(^/wps-addin(?:/(?P<subpath>.*))?$)re", "_wps_addin"},
      {"GET", R"re(^/health$)re", "_health"},
      {"GET", R"re(^/api/version$)re", "_version"},
      {"GET", R"re(^/api/check-update$)re", "_check_update"},
      {"GET", R"re(^/api/questions/usage/stats$)re", "_usage_stats"},
      {"POST", R"re(^/api/questions/usage/export$)re", "_usage_export"},
      {"POST", R"re(^/api/questions/usage/cleanup$)re", "_usage_cleanup"},
      {"GET", R"re(^/api/questions/usage$)re", "_usage_stats"},
      {"GET", R"re(^/api/questions/(?P<id>[^/]+)/usage$)re", "_question_usage"},
      {"GET", R"re(^/api/questions/(?P<id>[^/]+)/media/(?P<rid>[^/]+)$)re", "_question_media"},
      {"GET", R"re(^/api/questions/types$)re", "_question_types"},
      {"GET", R"re(^/api/questions/difficulties$)re", "_question_difficulties"},
      {"GET", R"re(^/api/questions/count$)re", "_question_count"},
      {"GET", R"re(^/api/questions/search$)re", "_question_list"},
      {"GET", R"re(^/api/questions$)re", "_question_list"},
      {"POST", R"re(^/api/questions/import$)re", "_question_import"},
      {"POST", R"re(^/api/questions/batch-import$)re", "_question_batch_import"},
      {"POST", R"re(^/api/questions/parse-docx$)re", "_question_parse_docx"},
      {"POST", R"re(^/api/questions/template$)re", "_question_template"},
      {"POST", R"re(^/api/questions/template-sync$)re", "_question_template_sync"},
      {"POST", R"re(^/api/questions/(?P<id>[^/]+)/edit-template$)re", "_question_edit_template"},
      {"POST", R"re(^/api/questions$)re", "_question_create"},
      {"PUT", R"re(^/api/questions/(?P<id>[^/]+)/edit$)re", "_question_edit"},
      {"POST", R"re(^/api/questions/batch-delete$)re", "_question_batch_delete"},
      {"POST", R"re(^/api/questions/batch-edit$)re", "_question_batch_edit"},
      {"GET", R"re(^/api/questions/(?P<id>[^/]+)$)re", "_question_detail"},
      {"DELETE", R"re(^/api/questions/(?P<id>[^/]+)$)re", "_question_delete"},
      {"PUT", R"re(^/api/knowledge-points/move$)re", "_kp_move"},
      {"PUT", R"re(^/api/knowledge-points/reorder$)re", "_kp_reorder"},
      {"POST", R"re(^/api/knowledge-points/import$)re", "_kp_import"},
      {"GET", R"re(^/api/knowledge-points/export$)re", "_kp_export"},
      {"GET", R"re(^/api/knowledge/chapters$)re", "_knowledge_chapters"},
      {"GET", R"re(^/api/knowledge/points$)re", "_knowledge_points"},
      {"GET", R"re(^/api/metadata/knowledge-points$)re", "_kp_tree"},
      {"POST", R"re(^/api/metadata/knowledge-points$)re", "_kp_create"},
      {"PUT", R"re(^/api/metadata/knowledge-points/(?P<id>[^/]+)$)re", "_kp_update"},
      {"DELETE", R"re(^/api/metadata/knowledge-points/(?P<id>[^/]+)$)re", "_kp_delete"},
      {"GET", R"re(^/api/metadata/change-log$)re", "_change_log_list"},
      {"POST", R"re(^/api/metadata/change-log/cleanup$)re", "_change_log_cleanup"},
      {"GET", R"re(^/api/banks/(?P<path>[^/]+)/export-info$)re", "_bank_export_info"},
      {"GET", R"re(^/api/banks/(?P<path>[^/]+)/stats$)re", "_bank_stats"},
      {"POST", R"re(^/api/banks/(?P<path>[^/]+)/export$)re", "_bank_export"},
      {"POST", R"re(^/api/banks/import$)re", "_bank_import_file"},
      {"POST", R"re(^/api/banks/create$)re", "_banks_create"},
      {"PUT", R"re(^/api/banks/reorder$)re", "_banks_reorder"},
      {"GET", R"re(^/api/banks$)re", "_banks_list"},
      {"POST", R"re(^/api/banks$)re", "_banks_register"},
      {"PUT", R"re(^/api/banks/(?P<path>[^/]+)$)re", "_bank_update"},
      {"DELETE", R"re(^/api/banks/(?P<path>[^/]+)$)re", "_bank_delete"},
      {"GET", R"re(^/api/dbs$)re", "_db_list"},
      {"POST", R"re(^/api/dbs$)re", "_db_register"},
      {"DELETE", R"re(^/api/dbs(?P<path>.+)$)re", "_db_unregister"},
      {"GET", R"re(^/api/basket$)re", "_basket_list"},
      {"POST", R"re(^/api/basket/add$)re", "_basket_add"},
      {"POST", R"re(^/api/basket/remove$)re", "_basket_remove"},
      {"PUT", R"re(^/api/basket/sort$)re", "_basket_sort"},
      {"PUT", R"re(^/api/basket/score$)re", "_basket_score"},
      {"DELETE", R"re(^/api/basket/clear$)re", "_basket_clear"},
      {"GET", R"re(^/api/basket/settings$)re", "_basket_settings_get"},
      {"PUT", R"re(^/api/basket/settings$)re", "_basket_settings_save"},
      {"GET", R"re(^/api/basket/snapshots$)re", "_basket_snapshots_list"},
      {"POST", R"re(^/api/basket/snapshots$)re", "_basket_snapshots_create"},
      {"GET", R"re(^/api/basket/snapshots/(?P<snapshot_id>[^/]+)$)re", "_basket_snapshots_detail"},
      {"POST", R"re(^/api/basket/snapshots/(?P<snapshot_id>[^/]+)/restore$)re", "_basket_snapshots_restore"},
      {"DELETE", R"re(^/api/basket/snapshots/(?P<snapshot_id>[^/]+)$)re", "_basket_snapshots_delete"},
      {"POST", R"re(^/api/basket/snapshots/(?P<snapshot_id>[^/]+)/export$)re", "_basket_snapshots_export"},
      {"POST", R"re(^/api/basket/export$)re", "_basket_export"},
      {"POST", R"re(^/api/basket/import-preview$)re", "_basket_import_preview"},
      {"POST", R"re(^/api/basket/import$)re", "_basket_import"},
      {"POST", R"re(^/api/exam/compose$)re", "_exam_compose"},
      {"POST", R"re(^/api/exam/auto$)re", "_exam_auto"},
      {"POST", R"re(^/api/exam/auto-select$)re", "_exam_auto_select"},
      {"GET", R"re(^/api/exam/history$)re", "_exam_history"},
      {"GET", R"re(^/api/task/(?P<id>[^/]+)/status$)re", "_task_status"},
      {"GET", R"re(^/api/settings$)re", "_settings_get"},
      {"PUT", R"re(^/api/settings$)re", "_settings_set"},
      {"POST", R"re(^/api/util/xml-to-docx$)re", "_util_xml_to_docx"},
      {"POST", R"re(^/api/util/temp-file$)re", "_util_temp_file_delete"},
      {"POST", R"re(^/api/util/opc-to-html$)re", "_util_opc_to_html"},
      {"POST", R"re(^/api/pdf/rasterize$)re", "_pdf_rasterize"},
      {"GET", R"re(^/api/assets/(?P<subpath>.+)$)re", "_handle_asset"},
      {"GET", R"re(^/api/config$)re", "_config"},
      {"POST", R"re(^/api/config/save-txt$)re", "_config_save_txt"},
      {"POST", R"re(^/api/config/read-txt$)re", "_config_read_txt"},
      {"GET", R"re(^/api/plugins$)re", "_plugins_list"},
      {"GET", R"re(^/api/plugins/dependencies$)re", "_plugins_dependencies"},
      {"POST", R"re(^/api/plugins/install$)re", "_plugins_install"},
      {"POST", R"re(^/api/plugins/(?P<name>[^/]+)/enable$)re", "_plugins_enable"},
      {"POST", R"re(^/api/plugins/(?P<name>[^/]+)/disable$)re", "_plugins_disable"},
      {"DELETE", R"re(^/api/plugins/(?P<name>[^/]+)$)re", "_plugins_uninstall"},
      {"GET", R"re(^/plugins/(?P<name>[^/]+)/frontend/(?P<subpath>.+)$)re", "_serve_plugin_file"},
      {"POST", R"re(^/api/plugin-worker/start$)re", "_plugin_worker_start"},
      {"POST", R"re(^/api/plugin-worker/stop$)re", "_plugin_worker_stop"},
      {"GET", R"re(^/__plugin__/(?P<proxy_path>.+)$)re", "_plugin_proxy_handler"},
      {"POST", R"re(^/__plugin__/(?P<proxy_path>.+)$)re", "_plugin_proxy_handler"},
      {"PUT", R"re(^/__plugin__/(?P<proxy_path>.+)$)re", "_plugin_proxy_handler"},
      {"DELETE", R"re(^/__plugin__/(?P<proxy_path>.+)$)re", "_plugin_proxy_handler"},
      {"GET", R"re(^/(?P<alias>[^/]+)/(?P<subpath>.+)$)re", "_serve_plugin_root_resource"},
  };
  return rows;
}

std::vector<std::string> pattern_group_names(const std::string& pattern) {
  std::vector<std::string> names;
  for (size_t pos = pattern.find("(?P<"); pos != std::string::npos; pos = pattern.find("(?P<", pos + 1)) {
    size_t end = pattern.find('>', pos + 4);
    if (end == std::string::npos) break;
    names.push_back(pattern.substr(pos + 4, end - pos - 4));
  }
  return names;
}

const std::vector<CompiledRoute>& compiled_routes() {
  static const std::vector<CompiledRoute> routes = [] {
    std::vector<CompiledRoute> out;
    for (const auto& e : route_entries()) out.push_back(CompiledRoute{e, Regex(e.pattern), pattern_group_names(e.pattern)});
    return out;
  }();
  return routes;
}

bool handler_accepts_non_json_body(const std::string& handler) {
  // Uploads arrive as multipart or raw bytes; forwarded plug-in requests keep
  // the body their caller chose.
  static const std::set<std::string> names = {
      "_bank_import_file", "_plugins_install", "_plugin_proxy_handler",
  };
  return names.count(handler) > 0;
}

}  // namespace larkspan::server
