// The short deadlines every test of this program runs plug-in code under:
// set before main, so before any plug-in code runs and the limits are read.
#pragma once

#include <cstdlib>

namespace larkspan::plugin::test_deadlines {

inline const bool kSet = [] {
  setenv("LARKSPAN_PLUGIN_DEADLINES", "route=1,task=1,code=1", 1);
  return true;
}();

// The message of code stopped at those deadlines.
inline constexpr const char* kStopped = "插件代码运行超过时限（1 秒），已被中止";

}  // namespace larkspan::plugin::test_deadlines
