// What the deadline watch costs plug-in code: one busy Lua loop on a bare
// Lua state against the same loop on the plug-in runtime's state with a
// deadline running (its count hook then looks at the clock every 4096
// instructions). Same-run pairs give the ratio.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <cstdio>
#include <string>

#include "larkspan/plugin/lua_confinement.h"
#include "larkspan/plugin/lua_runtime.h"
#include "same_run_pairs.h"

namespace {

using larkspan::plugin::LuaRuntime;

const std::string kLoop = "local n = 0 for i = 1, 20000000 do n = (n + i * 3) % 1000003 end return n";

lua_State* bare_state() {
  static lua_State* L = [] {
    lua_State* s = luaL_newstate();
    luaL_openlibs(s);
    return s;
  }();
  return L;
}

long long run_bare() {
  lua_State* L = bare_state();
  if (luaL_loadstring(L, kLoop.c_str()) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) return -1;
  long long n = lua_tointeger(L, -1);
  lua_pop(L, 1);
  return n;
}

long long run_watched() {
  auto& rt = LuaRuntime::instance();
  auto lk = rt.lock();
  larkspan::plugin::lua::DeadlineScope deadline(600);
  return rt.run_string(kLoop).get<long long>();
}

void BM_LoopOnBareState(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_bare());
}
BENCHMARK(BM_LoopOnBareState)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoopUnderDeadline(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_watched());
}
BENCHMARK(BM_LoopUnderDeadline)->Unit(benchmark::kMillisecond)->Iterations(5);

void print_summary() {
  if (run_bare() != run_watched()) std::fprintf(stderr, "the two loops disagree\n");
  constexpr int kPairs = 9;
  using larkspan::bench::SameRunPairs;
  const SameRunPairs runs = larkspan::bench::time_pairs(
      kPairs, [] { return larkspan::bench::seconds_of([] { benchmark::DoNotOptimize(run_bare()); }); },
      [] { return larkspan::bench::seconds_of([] { benchmark::DoNotOptimize(run_watched()); }); });
  const std::vector<double> ratios = SameRunPairs::sorted_ratios(runs.second, runs.first);
  std::printf("\n--- plug-in code under a deadline ---\n");
  std::printf("bare state: best %.1f ms; under a deadline: best %.1f ms\n", SameRunPairs::best(runs.first) * 1000,
              SameRunPairs::best(runs.second) * 1000);
  std::printf("deadline / bare over %d same-run pairs: min %.3f, median %.3f, max %.3f\n", kPairs, ratios.front(),
              ratios[ratios.size() / 2], ratios.back());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}
