/*
 * Renders question fragments to HTML through one process-wide memo: the arguments become a key, a
 * hit is returned at once, and a miss is converted first and then stored under that key.
 */
#include "larkspan/server/routes/questions_render_cache.h"

#include "larkspan/common/text_memo.h"

namespace larkspan::server::routes {

namespace {

TextMemo& memo() {
  // 32 MiB. The object is never freed, so it stays usable while other statics are destroyed at
  // exit.
  static TextMemo* m = new TextMemo(32u << 20);
  return *m;
}

std::string key_of(const std::string& fragment, const std::string& question_id, const std::string& db_path,
                   const opc::RidSet* rids) {
  std::string key = std::to_string(opc::kRendererVersion);
  key += '\0';
  key += question_id;
  key += '\0';
  key += db_path;
  key += '\0';
  // '*' stands for a null set, which must not share a key with an empty set, which adds nothing.
  if (!rids) {
    key += '*';
  } else {
    for (const auto& r : *rids) {
      key += r;
      key += ',';
    }
  }
  key += '\0';
  key += fragment;
  return key;
}

}  // namespace

std::string render_fragment_cached(const std::string& fragment, const std::string& question_id,
                                   const std::string& db_path, const opc::RidSet* available_rids) {
  std::string key = key_of(fragment, question_id, db_path, available_rids);
  if (auto hit = memo().find(key)) return std::move(*hit);
  std::string html = opc::opc_content_to_html_with_mathml(fragment, question_id, db_path, available_rids);
  memo().put(std::move(key), html);
  return html;
}

}  // namespace larkspan::server::routes
