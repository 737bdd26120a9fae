// A bounded, thread-safe memo of texts by key: answers that are asked for
// again are handed out without being made again. The least recently used
// entries go first once the memo holds more than its byte budget; an entry
// larger than a sixteenth of the budget is not kept.
//
// The keys are spread over a few shards by their hash, each with its own lock, its own share of the budget and its
// own order of use, so that request threads asking for different keys at
// once seldom wait for one another.
#pragma once

#include <array>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace larkspan {

class TextMemo {
 public:
  explicit TextMemo(size_t max_bytes) : max_bytes_(max_bytes) {}
  TextMemo(const TextMemo&) = delete;
  TextMemo& operator=(const TextMemo&) = delete;

  // The text kept under `key`, or none.
  std::optional<std::string> find(const std::string& key);
  // Keeps `text` under `key` (a key already kept keeps its text).
  void put(std::string key, std::string text);

 private:
  using Entry = std::pair<std::string, std::string>;  // key, text
  static size_t cost(const std::string& key, const std::string& text) { return key.size() * 2 + text.size() + 64; }

  static constexpr size_t kShards = 8;
  struct Shard {
    std::mutex mu;
    std::list<Entry> order;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index;
    size_t bytes = 0;
  };
  Shard& shard_of(size_t hash) { return shards_[hash % kShards]; }

  const size_t max_bytes_;
  std::array<Shard, kShards> shards_;
};

}  // namespace larkspan
