// What running as a plug-in costs Lua code: the same work on a bare Lua
// state and in a loaded plug-in's own state (its limited allocator, its
// deadline running, whose count hook is set only once the time has passed,
// and the host's pattern functions with their step budget). Two kinds of
// work: a busy arithmetic loop, and text work through string.find, gmatch
// and gsub. Same-run pairs give the ratios.
#include <benchmark/benchmark.h>

#include <lua.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "larkspan/plugin/lua_confinement.h"
#include "larkspan/plugin/lua_runtime.h"
#include "same_run_pairs.h"

namespace {

using larkspan::plugin::LuaRuntime;
namespace fs = std::filesystem;

const std::string kLoop = "local n = 0 for i = 1, 20000000 do n = (n + i * 3) % 1000003 end return n";

const std::string kText = R"lua(
local s = ("the quick brown fox jumps over the lazy dog; "):rep(2000)
local n = 0
for i = 1, 40 do
  for w in s:gmatch("%a+") do n = n + #w end
  local _, k = s:gsub("o(%a)", "0%1")
  n = n + k + (s:find("lazy cat", 1, true) or 0) + #(s:match("(%a+) dog") or "")
  n = n + select(2, s:gsub("%s+", " "))
end
return n)lua";

lua_State* bare_state() {
  static lua_State* L = [] {
    lua_State* s = luaL_newstate();
    luaL_openlibs(s);
    return s;
  }();
  return L;
}

long long run_bare(const std::string& code) {
  lua_State* L = bare_state();
  if (luaL_loadstring(L, code.c_str()) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) return -1;
  long long n = lua_tointeger(L, -1);
  lua_pop(L, 1);
  return n;
}

// A plug-in of its own, loaded once into this process.
void load_bench_plugin() {
  static const bool loaded = [] {
    fs::path root = fs::temp_directory_path() / ("lp_plugin_bench_" + std::to_string(::getpid()));
    fs::create_directories(root / "plugins" / "bench_code");
    setenv("LARKSPAN_DATA_DIR", root.c_str(), 1);
    std::ofstream(root / "plugins" / "bench_code" / "__init__.lua") << "return {register = function() end}";
    LuaRuntime::instance().load_module("bench_code", root / "plugins" / "bench_code" / "__init__.lua");
    return true;
  }();
  (void)loaded;
}

long long run_plugin(const std::string& code) {
  load_bench_plugin();
  return LuaRuntime::instance().run_in("bench_code", code, 600).get<long long>();
}

void BM_LoopOnBareState(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_bare(kLoop));
}
BENCHMARK(BM_LoopOnBareState)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoopInPluginState(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_plugin(kLoop));
}
BENCHMARK(BM_LoopInPluginState)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_TextOnBareState(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_bare(kText));
}
BENCHMARK(BM_TextOnBareState)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_TextInPluginState(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_plugin(kText));
}
BENCHMARK(BM_TextInPluginState)->Unit(benchmark::kMillisecond)->Iterations(5);

void print_pairs(const char* what, const std::string& code) {
  if (run_bare(code) != run_plugin(code)) std::fprintf(stderr, "the two runs of %s disagree\n", what);
  constexpr int kPairs = 9;
  using larkspan::bench::SameRunPairs;
  const SameRunPairs runs = larkspan::bench::time_pairs(
      kPairs, [&] { return larkspan::bench::seconds_of([&] { benchmark::DoNotOptimize(run_bare(code)); }); },
      [&] { return larkspan::bench::seconds_of([&] { benchmark::DoNotOptimize(run_plugin(code)); }); });
  const std::vector<double> ratios = SameRunPairs::sorted_ratios(runs.second, runs.first);
  std::printf("\n--- %s: plug-in state against a bare state ---\n", what);
  std::printf("bare state: best %.1f ms; plug-in state: best %.1f ms\n", SameRunPairs::best(runs.first) * 1000,
              SameRunPairs::best(runs.second) * 1000);
  std::printf("plug-in / bare over %d same-run pairs: min %.3f, median %.3f, max %.3f\n", kPairs, ratios.front(),
              ratios[ratios.size() / 2], ratios.back());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_pairs("busy loop", kLoop);
  print_pairs("text patterns", kText);
  return 0;
}
