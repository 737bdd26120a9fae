#include "larkspan/common/text_memo.h"

namespace larkspan {

std::optional<std::string> TextMemo::find(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void TextMemo::put(std::string key, std::string text) {
  const size_t c = cost(key, text);
  if (c > max_bytes_ / 16) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (index_.count(key)) return;
  order_.emplace_front(key, std::move(text));
  index_.emplace(std::move(key), order_.begin());
  bytes_ += c;
  while (bytes_ > max_bytes_ && !order_.empty()) {
    const Entry& last = order_.back();
    bytes_ -= cost(last.first, last.second);
    index_.erase(last.first);
    order_.pop_back();
  }
}

}  // namespace larkspan
