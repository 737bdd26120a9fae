/*
 * Looks up and stores texts in the shard their key hashes to, where a list holds the order of use
 * and a map points into it, both changed under that shard's lock.
 */
#include "larkspan/common/text_memo.h"

#include <functional>

namespace larkspan {

std::optional<std::string> TextMemo::find(const std::string& key) {
  const size_t hash = std::hash<std::string>{}(key);
  Shard& s = shard_of(hash);
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.index.find(key);
  if (it == s.index.end()) return std::nullopt;
  // Relinks the node in place, so the iterator in the index stays valid.
  s.order.splice(s.order.begin(), s.order, it->second);
  return it->second->second;
}

void TextMemo::put(std::string key, std::string text) {
  const size_t c = cost(key, text);
  // A shard's share is an eighth, so a new entry fills at most half of it and survives its own
  // eviction loop.
  if (c > max_bytes_ / 16) return;
  const size_t hash = std::hash<std::string>{}(key);
  Shard& s = shard_of(hash);
  const size_t budget = max_bytes_ / kShards;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.index.count(key)) return;
  s.order.emplace_front(key, std::move(text));
  s.index.emplace(std::move(key), s.order.begin());
  s.bytes += c;
  while (s.bytes > budget && !s.order.empty()) {
    const Entry& last = s.order.back();
    s.bytes -= cost(last.first, last.second);
    s.index.erase(last.first);
    s.order.pop_back();
  }
}

}  // namespace larkspan
