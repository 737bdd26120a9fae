/*
 * Fills a text cache far past its byte budget on one thread, then shares a roomier one among eight
 * threads, to pin down which entries stay. A find counts as a use, so the lookups that check the
 * cache also affect what is dropped next.
 */
#include "larkspan/common/text_memo.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace larkspan {
namespace {

TEST(TextMemo, KeepsWithinItsBudgetAndDropsTheLeastRecentlyUsed) {
  // Each entry costs 2 * 8 (key) + 1000 (text) + 64 = 1080 bytes.
  TextMemo memo(1080 * 200);
  auto key = [](int i) {
    // Zero padding gives keys one length, 7 becoming "00000007", so each entry costs the same 1080
    // bytes.
    std::string k = std::to_string(i);
    return std::string(8 - k.size(), '0') + k;
  };
  const std::string text(1000, 'x');

  memo.put(key(1), text);
  memo.put(key(1), "another");
  EXPECT_EQ(memo.find(key(1)), text) << "a key already kept keeps its text";
  EXPECT_FALSE(memo.find(key(2)));
  // The text alone is 216000 / 16 = 13500 bytes, exactly a sixteenth; the key and overhead carry
  // the entry over the limit.
  memo.put("big", std::string(1080 * 200 / 16, 'y'));
  EXPECT_FALSE(memo.find("big")) << "larger than a sixteenth of the budget";

  // Far more than the budget, the first entry read again and again.
  for (int i = 2; i < 2000; ++i) {
    memo.put(key(i), text);
    EXPECT_TRUE(memo.find(key(1))) << i;
  }
  int kept = 0;
  for (int i = 2; i < 2000; ++i) kept += memo.find(key(i)).has_value();
  EXPECT_LE(kept + 1, 200) << "never more than the budget";
  EXPECT_GE(kept, 100) << "the budget is used";
  for (int i = 1990; i < 2000; ++i) EXPECT_TRUE(memo.find(key(i))) << "the newest stay: " << i;
  for (int i = 2; i < 12; ++i) EXPECT_FALSE(memo.find(key(i))) << "the oldest went: " << i;
}

TEST(TextMemo, ThreadsSharingOneMemoSeeWhatWasKept) {
  TextMemo memo(64u << 20);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&memo, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string k = std::to_string(t) + ":" + std::to_string(i);
        memo.put(k, k + "!");
        auto hit = memo.find(k);
        // A failed ASSERT returns from this lambda only, so the other threads run on and are still
        // joined.
        ASSERT_TRUE(hit);
        ASSERT_EQ(*hit, k + "!");
        memo.find(std::to_string((t + 1) % 8) + ":" + std::to_string(i));  // another thread's key
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(memo.find(std::to_string(t) + ":1999"), std::to_string(t) + ":1999!");
}

}  // namespace
}  // namespace larkspan
