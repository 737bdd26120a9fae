// Window placement: position checks, the geometry read at start-up, the save
// with its chain of sources, the restore and the debounced save.
#include <gtest/gtest.h>

#include <thread>

#include "desktop_fakes.h"
#include "larkspan/db/settings.h"
#include "larkspan/gui/gui_api.h"
#include "larkspan/gui/placement.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using larkspan::Json;
using namespace larkspan::gui;
using larkspan::platform::Placement;
using larkspan::platform::ScreenRect;

namespace {

// Drives the window-placement code against a fake desktop and a settings database in a temporary
// folder. Two plain checks decide whether a position is usable, a start-up read turns stored text
// into a first geometry, and save and restore run through `GuiAPI` on a `FakeWindow` whose answers
// each test prepares. A debounced save remembers the event's size at once and writes later, from
// another thread. `api` is declared last, so it is destroyed before the window and the path it
// uses. Its lambda captures `this`, so a `Fixture` must not be moved or copied.
struct Fixture {
  larkspan::test::TempDir tmp;
  fs::path db = tmp.path() / "data" / "user_config.db";
  larkspan::test::FakeBackend backend;
  larkspan::test::FakeWindow win;
  GuiAPI api{backend, "0.5.13", [this] { return db; }};
  // An absent key gives nullopt, which lets the tests tell "never written" from a stored value.
  std::optional<std::string> get(const char* k) { return larkspan::db::get_setting(k, db); }
  void set(const char* k, const char* v) { larkspan::db::set_setting(k, std::string(v), db); }
};

}  // namespace

// The limits are inclusive on both sides: a window may just touch the screen's edge, and one pixel
// further it is refused.
TEST(Placement, StartUpCheckLimits) {
  const ScreenRect screen{0, 0, 1920, 1080};
  struct Case {
    long long x, y, w, h;
    // Nullopt selects the built-in fall-back range instead of a real screen.
    std::optional<ScreenRect> screen;
    bool ok;
  };
  // The test is an overlap of ranges, not of corners. On the left, x + w must reach the screen's
  // left edge: -800 + 800 = 0 passes, -801 + 800 = -1 fails. Without a screen the left limit is
  // -4096, since -4896 + 800 = -4096 still passes. The -32000 pair is refused even though that
  // huge screen contains it.
  const Case cases[] = {
      {1920, 100, 800, 600, screen, true},    // the left edge touches the right edge
      {1921, 100, 800, 600, screen, false},
      {-800, 100, 800, 600, screen, true},    // x + w equals the screen's left
      {-801, 100, 800, 600, screen, false},
      {100, -601, 800, 600, screen, false},
      {100, 1081, 800, 600, screen, false},
      {-100, -100, 4000, 3000, screen, true}, // covers the screen, no corner on it
      {-32000, -32000, 800, 600, ScreenRect{-40000, -40000, 80000, 80000}, false},
      {4096, 0, 800, 600, std::nullopt, true},  // fall-back screen: right limit 4096
      {4097, 0, 800, 600, std::nullopt, false},
      {-4896, 0, 800, 600, std::nullopt, true},
      {-4897, 0, 800, 600, std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate_window_coords(c.x, c.y, c.w, c.h, c.screen), c.ok) << c.x << "," << c.y;

  struct Pair {
    long long x, y;
    bool ok;
  };
  // Both coordinates must be at 32000 in size, in any mix of signs, for the pair to be refused;
  // one alone, as in (-32000, 0), passes.
  const Pair pairs[] = {{-32000, -32000, false}, {32000, 32000, false}, {-32000, 32000, false},
                        {32000, -32000, false},  {-32000, 0, true},     {0, 0, true}};
  for (const auto& p : pairs) EXPECT_EQ(are_window_coords_valid(p.x, p.y), p.ok) << p.x << "," << p.y;
}

TEST(Placement, InitialGeometryFromSettings) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> rows;
    int w, h;
    std::optional<int> x, y;
  };
  // Each size falls back on its own: a bad height leaves the width of 1024 in place. Sizes are
  // read more strictly than positions: " 600" with its leading space gives the default 700, while
  // " -8 " is accepted as -8. The range check needs both coordinates, and when it fails both are
  // dropped: x = 5000 lies beyond 1920, so the valid y = 10 goes too.
  const Case cases[] = {
      {{}, 800, 700, {}, {}},
      {{{"gui_window_width", "1024"}, {"gui_window_height", "abc"}}, 1024, 700, {}, {}},
      {{{"gui_window_width", "-5"}, {"gui_window_height", " 600"}}, 800, 700, {}, {}},
      {{{"gui_window_x", " -8 "}, {"gui_window_y", "-8"}}, 800, 700, -8, -8},
      {{{"gui_window_x", "100"}}, 800, 700, 100, {}},  // no y: no check, x kept
      {{{"gui_window_x", "100"}, {"gui_window_y", "x"}}, 800, 700, 100, {}},
      {{{"gui_window_x", "5000"}, {"gui_window_y", "10"}}, 800, 700, {}, {}},  // off screen
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps the rows of one case out of the next.
    larkspan::test::TempDir tmp;
    fs::path db = tmp.path() / "user_config.db";
    for (const auto& [k, v] : c.rows) larkspan::db::set_setting(k, std::string(v), db);
    auto g = read_initial_geometry(db, ScreenRect{0, 0, 1920, 1080});
    EXPECT_EQ(g.width, c.w);
    EXPECT_EQ(g.height, c.h);
    EXPECT_EQ(g.x, c.x);
    EXPECT_EQ(g.y, c.y);
  }
  // An unreadable database: defaults and the warning.
  larkspan::test::LogCapture logs;
  larkspan::test::TempDir tmp;
  // Plain text stands in the database's place, so reading the settings fails; the call must still
  // return a usable size and not throw.
  larkspan::test::write_file(tmp.path() / "user_config.db", "not a database at all, just text");
  auto g = read_initial_geometry(tmp.path() / "user_config.db", std::nullopt);
  EXPECT_EQ(g.width, 800);
  EXPECT_TRUE(logs.contains("读取窗口设置失败（user_config.db 不可访问？）"));
}

// Sources are tried in the order placement, bounds, remembered size. Each block builds its own
// `Fixture`, so nothing stored or remembered carries over.
TEST(Placement, SaveSourcesInOrder) {
  // Normal rectangle of a maximized window.
  {
    Fixture f;
    f.api.set_window(&f.win);
    // The rectangle is the size the window returns to when it is no longer maximized, so it is
    // stored as it is beside the maximized flag.
    f.win.placement_answer = Placement{100, 50, 1024, 768, true};
    f.api.save_window_state();
    EXPECT_EQ(f.get("gui_window_width"), "1024");
    EXPECT_EQ(f.get("gui_window_x"), "100");
    EXPECT_EQ(f.get("gui_window_maximized"), "1");
  }
  // No position (Wayland): size and state stored, the old position kept.
  {
    Fixture f;
    // Stored beforehand so that an overwrite would show. The missing y stays absent and is not
    // written as zero.
    f.set("gui_window_x", "7");
    f.api.set_window(&f.win);
    f.win.placement_answer = Placement{std::nullopt, std::nullopt, 900, 600, false};
    f.api.save_window_state();
    EXPECT_EQ(f.get("gui_window_width"), "900");
    EXPECT_EQ(f.get("gui_window_x"), "7");
    EXPECT_EQ(f.get("gui_window_y"), std::nullopt);
  }
  // No placement: the bounds, stored as not maximized.
  {
    Fixture f;
    f.api.set_window(&f.win);
    // `placement_answer` is left unset, which makes the save fall through to the bounds; these
    // carry no maximized state.
    f.win.bounds_answer = larkspan::platform::Bounds{20, 30, 640, 520};
    f.api.save_window_state();
    EXPECT_EQ(f.get("gui_window_width"), "640");
    EXPECT_EQ(f.get("gui_window_y"), "30");
    EXPECT_EQ(f.get("gui_window_maximized"), "0");
  }
  // A zero width from the bounds ends the save, even with a remembered size.
  {
    larkspan::test::LogCapture logs;
    larkspan::logging::set_level(larkspan::logging::Level::Debug);
    Fixture f;
    // With an hour's delay the timer cannot fire before it is cancelled below. The call is made
    // only for its side effect of remembering 800x600, which cancelling does not undo.
    f.api.debounce_delay = std::chrono::hours(1);
    larkspan::test::program_side(f.api).debounced_save_window_state(Json(800), Json(600), std::nullopt, std::nullopt);
    larkspan::test::program_side(f.api).cancel_save_timer();
    f.api.set_window(&f.win);
    // The bounds did answer, so their bad size stops the save; falling through to the remembered
    // 800x600 would store a width here.
    f.win.bounds_answer = larkspan::platform::Bounds{0, 0, 0, 600};
    f.api.save_window_state();
    EXPECT_EQ(f.get("gui_window_width"), std::nullopt);
    EXPECT_TRUE(logs.contains("窗口几何尺寸非法(0x600)，跳过保存"));
  }
  // No window: remembered size, and a minimized position is never stored.
  {
    larkspan::test::LogCapture logs;
    larkspan::logging::set_level(larkspan::logging::Level::Debug);
    Fixture f;
    f.set("gui_window_x", "3");
    f.api.debounce_delay = std::chrono::hours(1);
    // No window is set, so only the event's values are left. The fraction is cut off, not rounded:
    // 700.9 is stored as 700. The position is the refused pair, so the stored x of 3 must survive.
    larkspan::test::program_side(f.api).debounced_save_window_state(Json(1000), Json(700.9), Json(-32000), Json(-32000));
    larkspan::test::program_side(f.api).cancel_save_timer();
    f.api.save_window_state();
    EXPECT_EQ(f.get("gui_window_width"), "1000");
    EXPECT_EQ(f.get("gui_window_height"), "700");
    EXPECT_EQ(f.get("gui_window_x"), "3");
    EXPECT_TRUE(logs.contains("window 几何不可靠，使用 _last_size 兜底: 1000x700"));
    EXPECT_FALSE(logs.contains("_last_pos"));
  }
  // Nothing at all: the debug line, nothing written.
  {
    larkspan::test::LogCapture logs;
    larkspan::logging::set_level(larkspan::logging::Level::Debug);
    Fixture f;
    f.api.save_window_state();
    EXPECT_TRUE(logs.contains("无可用窗口几何信息，跳过保存"));
    // Not even the state flag is written when there is no size to go with it.
    EXPECT_EQ(f.get("gui_window_maximized"), std::nullopt);
  }
}

TEST(Placement, RestoreCases) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> rows;
    // Nullopt means that no placement may reach the window.
    std::optional<Placement> applied;
    // Null means that the restore must stay silent.
    const char* log;
  };
  // A placement is applied only when size and position are both usable; the size-only cases log
  // their reason and apply none. Bad text is treated differently by field: "--5" as x is reported
  // as a failed restore, while "abc" as width ends it without a line.
  const Case cases[] = {
      {{{"gui_window_width", "800"}, {"gui_window_height", "600"}, {"gui_window_x", "-8"}, {"gui_window_y", "-8"},
        {"gui_window_maximized", "1"}},
       Placement{-8, -8, 800, 600, true},
       "已恢复窗口布局: x=-8 y=-8 800x600 maximized=True"},
      {{{"gui_window_width", "800"}, {"gui_window_height", "600"}},
       std::nullopt,
       "无保存坐标，仅恢复窗口大小 800x600（位置保持系统默认）"},
      {{{"gui_window_width", "800"}, {"gui_window_height", "600"}, {"gui_window_x", "-32000"},
        {"gui_window_y", "-32000"}},
       std::nullopt,
       "保存坐标 (-32000, -32000) 已失效，仅恢复大小"},
      {{{"gui_window_width", "800"}, {"gui_window_height", "600"}, {"gui_window_x", "--5"}, {"gui_window_y", "1"}},
       std::nullopt,
       "恢复窗口布局失败（可忽略）"},
      {{{"gui_window_width", "abc"}, {"gui_window_height", "600"}, {"gui_window_x", "1"}, {"gui_window_y", "1"}},
       std::nullopt,
       nullptr},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const auto& [k, v] : c.rows) f.set(k, v);
    // Starts after the rows are stored, so the silent case sees only what the restore logs.
    larkspan::test::LogCapture logs;
    larkspan::logging::set_level(larkspan::logging::Level::Debug);
    f.api.set_window(&f.win);
    f.api.restore_window_state();
    // A fatal check, because `applied[0]` below would be out of range on an empty list.
    ASSERT_EQ(f.win.applied.size(), c.applied ? 1u : 0u);
    if (c.applied) {
      const auto& a = f.win.applied[0];
      EXPECT_EQ(a.x, c.applied->x);
      EXPECT_EQ(a.y, c.applied->y);
      EXPECT_EQ(a.width, c.applied->width);
      EXPECT_EQ(a.height, c.applied->height);
      EXPECT_EQ(a.maximized, c.applied->maximized);
    }
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log)) << c.log;
    } else {
      EXPECT_TRUE(logs.lines().empty());
    }
  }
}

TEST(Placement, BurstOfEventsGivesOneSave) {
  Fixture f;
  f.api.set_window(&f.win);
  f.win.placement_answer = Placement{10, 10, 1024, 768, false};
  // Ten times the 20 ms between events, so each event arrives while the save is still pending.
  f.api.debounce_delay = std::chrono::milliseconds(200);
  for (int i = 0; i < 5; ++i) {
    larkspan::test::program_side(f.api).debounced_save_window_state(Json(1000 + i), Json(700), std::nullopt, std::nullopt);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Waits up to 2 s (200 polls of 10 ms) for the save, so a slow machine does not fail the test.
  for (int i = 0; i < 200 && f.get("gui_window_width") == std::nullopt; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Twice the debounce delay: a second save left over from the burst would have run by now and
  // raised the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  {
    // The save reads the placement on another thread, so the counter is read under the window's
    // mutex. The inner scope releases it before the next calls.
    std::lock_guard<std::mutex> g(f.win.mu);
    EXPECT_EQ(f.win.placement_reads, 1);
  }
  // The live placement wins over the sizes 1000 to 1004 that the events carried.
  EXPECT_EQ(f.get("gui_window_width"), "1024");
  // A cancelled timer never saves.
  larkspan::test::program_side(f.api).debounced_save_window_state(std::nullopt, std::nullopt, Json(1), Json(2));
  // Must come within the 200 ms delay; the count staying at 1 then shows that the pending save was
  // dropped.
  larkspan::test::program_side(f.api).cancel_save_timer();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::lock_guard<std::mutex> g(f.win.mu);
  EXPECT_EQ(f.win.placement_reads, 1);
}
