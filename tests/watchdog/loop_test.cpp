// The supervision loop's decision table on a fake clock and scripted probes,
// with the program's real timings (5 s cycles, 15 s grace, 300 s cool-down).
#include "larkspan/watchdog/loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "watchdog/fakes.h"

namespace larkspan::watchdog {
namespace {

using test::FakeClock;
using test::FakeProbes;

// A Supervisor wired to fakes. sup comes last because it is given references to the members above
// it, and its log callback holds this, so a Harness has to stay where it was built. The banner's
// lines are dropped, leaving tests only what cycles log.
struct Harness {
  FakeClock clock;
  FakeProbes probes;
  WatchdogState state;
  std::vector<std::string> lines;
  Supervisor sup;

  Harness()
      : sup(LoopConfig{"/opt/lk/larkspan-server", 4100, "/data/lk", 4101, ClientNames{}}, Timings{}, probes, clock,
            state, [this](const std::string& m) { lines.push_back(m); }) {
    state.start_time = clock.t;
    sup.banner();
    lines.clear();
  }

  // Runs one cycle; answers the kinds of the probe events it caused.
  std::vector<std::string> cycle() {
    // Events before this index belong to earlier cycles. "end_hung 4100" is cut to "end_hung";
    // "stop" has no space, so substr keeps it whole.
    size_t before = probes.events.size();
    sup.cycle();
    std::vector<std::string> kinds;
    for (size_t i = before; i < probes.events.size(); ++i)
      kinds.push_back(probes.events[i].substr(0, probes.events[i].find(' ')));
    return kinds;
  }
  bool logged(const std::string& needle) const {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(needle) != std::string::npos; });
  }
  // Counts matching lines, not occurrences within a line.
  size_t count(const std::string& needle) const {
    return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(needle) != std::string::npos; });
  }
};

// One cycle of a scenario: what the probes answer from here on, and what must follow. events has
// to match exactly, so an empty list demands that nothing was started or stopped, while logs names
// only texts that must appear among others.
struct Step {
  std::optional<bool> wps, gui, up;  // no value: leave as it is
  LoopState expect;
  std::vector<std::string> events;
  std::vector<std::string> logs = {};
  int record_restarts = -1;  // the record's restart_attempts after the cycle; -1: not checked
};

// start_brings_up holds for the whole scenario; a start or stop in one row may change the up value
// that later rows inherit.
struct Scenario {
  std::string name;
  bool start_brings_up;
  std::vector<Step> steps;
};

// Lets GoogleTest show a failing parameter by its name.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class DecisionTable : public ::testing::TestWithParam<Scenario> {};

TEST_P(DecisionTable, FollowsTheRows) {
  const Scenario& sc = GetParam();
  Harness h;
  h.probes.start_brings_up = sc.start_brings_up;
  for (size_t i = 0; i < sc.steps.size(); ++i) {
    const Step& s = sc.steps[i];
    if (s.wps) h.probes.wps = *s.wps;
    if (s.gui) h.probes.gui = *s.gui;
    if (s.up) h.probes.up = *s.up;
    // Cleared for each row, so that a message from an earlier cycle cannot satisfy this one.
    h.lines.clear();
    auto events = h.cycle();
    SCOPED_TRACE(sc.name + ", cycle " + std::to_string(i + 1));
    EXPECT_EQ(state_name(h.state.state), std::string(state_name(s.expect)));
    EXPECT_EQ(events, s.events);
    for (const auto& l : s.logs) EXPECT_TRUE(h.logged(l)) << l;
    if (s.record_restarts >= 0) {
      EXPECT_EQ(h.state.restart_attempts, s.record_restarts);
    }
  }
}

const std::string kFirst = "检测到客户端启动，立即启动 Server（首次启动跳过防抖）";
// The 15 comes from the default Timings, so another default grace needs another text here.
const std::string kGrace = "客户端已退出，15s 后关闭 Server（防抖）";

// Rows are 5 s apart. Clients that vanish at T start the grace, rows at T+5 and T+10 only wait,
// and the one at T+15 stops the server. A dead server is restarted on its third failing cycle, but
// the cycle of a failed first start does not count towards those three, hence the restart in row
// four there. After a recovery the restart count stays for one more cycle and is 0 in the next.
INSTANTIATE_TEST_SUITE_P(
    Loop, DecisionTable,
    ::testing::Values(
        Scenario{"first start needs no failures",
                 true,
                 {
                     {false, false, false, LoopState::Idle, {}},
                     {true, {}, {}, LoopState::Active, {"start"}, {kFirst, "Server 首次启动成功"}},
                     {{}, {}, {}, LoopState::Active, {}},
                 }},
        Scenario{"the desktop program alone is a client",
                 true,
                 {{false, true, false, LoopState::Active, {"start"}, {kFirst}}}},
        Scenario{"a first start that never answers falls back to the debounce",
                 false,
                 {
                     {true, false, false, LoopState::Degraded, {"start"}, {"Server 首次启动超时，后续走正常防抖流程"}},
                     {{}, {}, {}, LoopState::Degraded, {}},
                     {{}, {}, {}, LoopState::Degraded, {}},
                     {{}, {}, {}, LoopState::Degraded, {"end_hung", "start"},
                      {"客户端运行中但 Server 未响应，1s 后尝试启动 (第 1/5 次)...", "Server 启动超时 (第 1 次尝试)"}, 1},
                 }},
        Scenario{"a dead server is restarted on the third failing cycle",
                 true,
                 {
                     {true, false, true, LoopState::Active, {}},
                     {{}, {}, false, LoopState::Degraded, {}},
                     {{}, {}, {}, LoopState::Degraded, {}},
                     {{}, {}, {}, LoopState::Active, {"end_hung", "start"}, {"Server 启动成功 (第 1 次尝试)"}, 0},
                 }},
        Scenario{"recovery shows the old count for one cycle",
                 false,
                 {
                     {true, false, true, LoopState::Active, {}},
                     {{}, {}, false, LoopState::Degraded, {}},
                     {{}, {}, {}, LoopState::Degraded, {}},
                     {{}, {}, {}, LoopState::Degraded, {"end_hung", "start"}, {}, 1},
                     {{}, {}, {}, LoopState::Degraded, {}, {}, 1},
                     {{}, {}, true, LoopState::Active, {}, {"Server 恢复健康（之前连续失败 1 次）"}, 1},
                     {{}, {}, {}, LoopState::Active, {}, {}, 0},
                 }},
        Scenario{"clients gone: grace, then stop",
                 true,
                 {
                     {true, false, true, LoopState::Active, {}},
                     {false, {}, {}, LoopState::WpsGone, {}, {kGrace}},
                     {{}, {}, {}, LoopState::WpsGone, {}},
                     {{}, {}, {}, LoopState::WpsGone, {}},
                     {{}, {}, {}, LoopState::WpsGone, {"stop"}, {"宽限期已过，关闭 Server", "Server 已关闭"}},
                     {{}, {}, {}, LoopState::Idle, {}},
                 }},
        Scenario{"a client back within the grace cancels it",
                 true,
                 {
                     {true, false, true, LoopState::Active, {}},
                     {false, {}, {}, LoopState::WpsGone, {}, {kGrace}},
                     {{}, true, {}, LoopState::Active, {}},
                     {{}, false, {}, LoopState::WpsGone, {}, {kGrace}},
                     {{}, {}, {}, LoopState::WpsGone, {}},
                 }},
        Scenario{"a server that ends by itself during the grace",
                 true,
                 {
                     {true, false, true, LoopState::Active, {}},
                     {false, {}, {}, LoopState::WpsGone, {}, {kGrace}},
                     {{}, {}, false, LoopState::Idle, {}},
                     {{}, {}, true, LoopState::WpsGone, {}, {kGrace}},
                 }}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, and they must
      // differ: "clients gone: grace" becomes "clients_gone__grace". The cast is needed because
      // isalnum is undefined for negative char values.
      std::string n;
      for (char c : info.param.name) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

// A first cycle with a healthy server means the later failures take the debounced restart path,
// not the immediate first start. Each attempt then costs two quiet cycles and a third that starts.
TEST(LoopTest, RestartsBackOffThenCoolDown) {
  Harness h;
  h.probes.wps = true;
  h.probes.up = true;
  h.cycle();
  ASSERT_EQ(h.state.state, LoopState::Active);
  h.probes.up = false;
  h.probes.start_brings_up = false;

  for (int attempt = 1; attempt <= 5; ++attempt) {
    for (int quiet = 0; quiet < 2; ++quiet) {
      EXPECT_TRUE(h.cycle().empty()) << attempt;
      EXPECT_EQ(h.state.state, LoopState::Degraded);
    }
    // Leaves only the sleeps of the cycle that restarts, so the indexes below are fixed.
    h.clock.sleeps.clear();
    EXPECT_EQ(h.cycle(), (std::vector<std::string>{"end_hung", "start"})) << attempt;
    // Doubles from attempt to attempt: 1, 2, 4, 8 and 16 s.
    double backoff = 1 << (attempt - 1);
    // The cycle's own sleep, the back-off, then 20 probes a second apart.
    ASSERT_GE(h.clock.sleeps.size(), 2u);
    EXPECT_EQ(h.clock.sleeps[0], 5);
    EXPECT_EQ(h.clock.sleeps[1], backoff);
    // Skips the first two entries because the first attempt's back-off is itself 1 s and would
    // make the count 21.
    EXPECT_EQ(std::count(h.clock.sleeps.begin() + 2, h.clock.sleeps.end(), 1.0), 20);
    EXPECT_EQ(h.state.restart_attempts, attempt);
    EXPECT_TRUE(h.logged("客户端运行中但 Server 未响应，" + std::to_string(static_cast<int>(backoff)) + "s 后尝试启动 (第 " +
                         std::to_string(attempt) + "/5 次)..."));
  }
  // The probes after a start wait 2 s each; the cycle's own probe 3 s.
  EXPECT_TRUE(std::count(h.probes.health_timeouts.begin(), h.probes.health_timeouts.end(), 2.0) >= 100);

  // The third failing cycle would be due a sixth start; the cool-down begins instead, and the
  // state shows it only from the next cycle on.
  EXPECT_TRUE(h.cycle().empty());
  EXPECT_TRUE(h.cycle().empty());
  EXPECT_TRUE(h.cycle().empty());
  EXPECT_TRUE(h.logged("连续重启失败 5 次，进入冷却期 (300s)"));
  EXPECT_EQ(h.state.state, LoopState::Degraded);

  // During the cool-down nothing is started, and with every client gone
  // nothing is stopped either.
  h.probes.wps = false;
  // A running server without clients makes the state after the cool-down WpsGone rather than Idle.
  h.probes.up = true;
  h.lines.clear();
  EXPECT_TRUE(h.cycle().empty());
  EXPECT_EQ(h.state.state, LoopState::Cooldown);
  // The cycle sleeps its 5 s first, so 295 of 300 s are left.
  EXPECT_EQ(h.state.cooldown_remaining, 295);
  // Starts at 1 for the cycle just run. After n cycles 300 - 5n s are left, so the 60th reaches 0
  // and is already judged by the normal rules.
  int cycles = 1;
  while (h.state.state == LoopState::Cooldown) {
    ASSERT_TRUE(h.cycle().empty());
    ++cycles;
  }
  EXPECT_EQ(cycles, 60);  // 300 s of 5 s cycles
  EXPECT_EQ(h.count("冷却中（剩余 "), 9u);  // 270, 240, ..., 30 s left
  EXPECT_TRUE(h.logged("冷却中（剩余 270s）..."));
  EXPECT_EQ(h.state.state, LoopState::WpsGone);
  EXPECT_TRUE(h.logged(kGrace));
  EXPECT_EQ(h.state.cooldown_remaining, 0);
}

TEST(LoopTest, ReturnJustBeforeTheFreshTestCancelsTheStop) {
  Harness h;
  h.probes.wps = true;
  h.probes.up = true;
  h.cycle();
  h.probes.wps = false;
  // The first of these starts the grace at T and the third runs at T+10, so the next one, at T+15,
  // is due to stop the server.
  for (int i = 0; i < 3; ++i) h.cycle();
  // The cycle's probe still sees no client; the fresh test a moment later does.
  h.probes.wps_script = {false, true};
  EXPECT_TRUE(h.cycle().empty());
  EXPECT_TRUE(h.logged("客户端重新上线，取消关闭 Server"));
  EXPECT_FALSE(h.logged("宽限期已过"));
  // The grace mark was emptied: the next cycle begins a new grace period.
  h.lines.clear();
  h.cycle();
  EXPECT_TRUE(h.logged(kGrace));
}

// The fake's stop_server answers true while the server stays up, so only the health probes can
// tell that the stop failed.
TEST(LoopTest, AStopThatFailsRepeatsTheGrace) {
  Harness h;
  h.probes.wps = true;
  h.probes.up = true;
  h.cycle();
  h.probes.wps = false;
  h.probes.stop_brings_down = false;
  for (int i = 0; i < 3; ++i) h.cycle();
  h.clock.sleeps.clear();
  EXPECT_EQ(h.cycle(), std::vector<std::string>{"stop"});
  EXPECT_FALSE(h.logged("Server 已关闭"));
  // The cycle's own sleep is 5 s and does not enter this count.
  EXPECT_EQ(std::count(h.clock.sleeps.begin(), h.clock.sleeps.end(), 1.0), 10);  // ten checks
  EXPECT_TRUE(h.state.server_running);
  h.lines.clear();
  h.cycle();
  // The failed stop used up the old grace mark, so the wait starts again from the beginning.
  EXPECT_TRUE(h.logged(kGrace));
}

TEST(LoopTest, ProbeErrorsAreLoggedAndReadAsFalse) {
  Harness h;
  h.probes.throw_on_wps = true;
  h.probes.up = false;
  h.cycle();
  // A std::runtime_error is logged under the name Exception, and the cycle carries on with false
  // for that probe.
  EXPECT_TRUE(h.logged("WPS 检测异常: Exception: table unreadable"));
  EXPECT_EQ(h.state.state, LoopState::Idle);
  EXPECT_FALSE(h.state.wps_running);
}

TEST(LoopTest, APublishedCycleAndTheStartArguments) {
  Harness h;
  double before = h.clock.t;
  h.probes.gui = true;
  h.cycle();
  // The check time is taken after the cycle's 5 s sleep, not at its start.
  EXPECT_EQ(h.state.last_check_time, before + 5);
  EXPECT_TRUE(h.state.gui_running);
  EXPECT_FALSE(h.state.wps_running);
  EXPECT_TRUE(h.state.server_running);  // set by the successful start
  ASSERT_EQ(h.probes.events.size(), 1u);
  // Path, port and folder come from the Harness's LoopConfig; the status port 4101 is not passed
  // on.
  EXPECT_EQ(h.probes.events[0], "start /opt/lk/larkspan-server 4100 /data/lk");
}

// Here start_server answers false. The failed first start leads into the usual debounce, with the
// next try on the third failing cycle after it.
TEST(LoopTest, StartThatCannotCreateTheProcessKeepsCounting) {
  Harness h;
  h.probes.wps = true;
  h.probes.start_creates = false;
  EXPECT_EQ(h.cycle(), std::vector<std::string>{"start"});
  EXPECT_EQ(h.state.state, LoopState::Degraded);
  EXPECT_TRUE(h.cycle().empty());
  EXPECT_TRUE(h.cycle().empty());
  EXPECT_EQ(h.cycle(), (std::vector<std::string>{"end_hung", "start"}));
  // This text is part of both time-out messages, first start and restart; without a process there
  // is no wait that could time out.
  EXPECT_FALSE(h.logged("启动超时"));
}

TEST(LoopTest, IdleHeartbeatAndDiagnosticLines) {
  Harness h;
  // 12 cycles of 5 s reach the first heartbeat; the 48 below bring the total to 300 s and five
  // heartbeats.
  for (int i = 0; i < 12; ++i) h.cycle();  // 60 idle seconds
  EXPECT_EQ(h.count("IDLE — 等待客户端启动... (运行 1 分钟)"), 1u);
  for (int i = 0; i < 48; ++i) h.cycle();  // 300 s since the banner
  EXPECT_EQ(h.count("IDLE — 等待客户端启动..."), 5u);
  // The fake clock moves only in sleep, so the cycle's duration is exactly its own 5 s.
  EXPECT_TRUE(h.logged("性能诊断: 第 60 次迭代, 本次耗时 5.0s, wps_active=False, gui_active=False, server_active=False"));
}

// Builds its own Supervisor because Harness throws the banner's lines away. The whole list is
// compared, which fixes the order and number of lines as well as the default timings they show.
TEST(LoopTest, BannerNamesTheSettings) {
  FakeClock clock;
  FakeProbes probes;
  WatchdogState state;
  std::vector<std::string> lines;
  Supervisor sup(LoopConfig{"/x/larkspan-server", 9274, "/d", 9275, ClientNames{}}, Timings{}, probes, clock, state,
                 [&](const std::string& m) { lines.push_back(m); });
  sup.banner();
  const std::vector<std::string> want = {
      "看门狗已启动", "  检测间隔: 5s", "  客户端退出宽限期: 15s", "  最大连续失败: 3 次", "  最大重启次数: 5 次",
      "  冷却期: 300s", "  监控客户端: WPS (wps.exe) + GUI (larkspan-gui.exe)", "  数据目录: /d",
      "  Server 路径: /x/larkspan-server", "  Server 端口: 9274", "  状态端点端口: 9275", std::string(40, '-')};
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace larkspan::watchdog
