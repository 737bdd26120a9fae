#include "larkspan/server/routes/questions_render_cache.h"

#include <list>
#include <mutex>
#include <unordered_map>


namespace larkspan::server::routes {

namespace {

constexpr size_t kMaxBytes = 32u << 20;

struct Memo {
  std::mutex mu;
  std::list<std::pair<std::string, std::string>> order;  // newest first: key, html
  std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> index;
  size_t bytes = 0;
};

Memo& memo() {
  static Memo* m = new Memo();
  return *m;
}

std::string key_of(const std::string& fragment, const std::string& question_id, const std::string& db_path,
                    const opc::RidSet* rids) {
  std::string key = question_id;
  key += '\0';
  key += db_path;
  key += '\0';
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
  Memo& m = memo();
  {
    std::lock_guard<std::mutex> lock(m.mu);
    auto it = m.index.find(key);
    if (it != m.index.end()) {
      m.order.splice(m.order.begin(), m.order, it->second);
      return it->second->second;
    }
  }
  std::string html = opc::opc_content_to_html_with_mathml(fragment, question_id, db_path, available_rids);
  size_t cost = key.size() * 2 + html.size() + 64;
  if (cost > kMaxBytes / 16) return html;
  std::lock_guard<std::mutex> lock(m.mu);
  if (m.index.count(key)) return html;
  m.order.emplace_front(key, html);
  m.index.emplace(std::move(key), m.order.begin());
  m.bytes += cost;
  while (m.bytes > kMaxBytes && !m.order.empty()) {
    auto& last = m.order.back();
    m.bytes -= last.first.size() * 2 + last.second.size() + 64;
    m.index.erase(last.first);
    m.order.pop_back();
  }
  return html;
}

}  // namespace larkspan::server::routes
