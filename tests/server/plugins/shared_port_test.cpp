// Two servers of one user on one plug-in worker port, each with a data folder
// of its own: each uses and ends only the plug-in worker of its own folder,
// and neither serves the other's plug-ins.
#include <signal.h>

#include "server/plugins/hosting_fixture.h"

namespace larkspan::test {
namespace {

// A plug-in whose route says which data folder's plug-in answered.
std::string who_plugin(const std::string& who) {
  return R"lua(return {register = function(registry)
  registry:register_routes({__name = "WhoRoutes", routes = {{"GET", "/api/)lua" + who +
         R"lua(/who$", "who"}},
    who = function(self, req) req:_send_json(200, {who = ")lua" + who + R"lua("}) end,
  })
end})lua";
}

class SharedPluginPort : public ::testing::Test {
 protected:
  struct Side {
    fs::path data;
    std::unique_ptr<ServerProcess> server;
    std::string log() const { return read_file(data / "logs" / "server.log"); }
    bool log_has(const std::string& t) const { return log().find(t) != std::string::npos; }
    HttpReply post(const std::string& target) const {
      return request(server->port(), "POST", target, "{}", {}, true, 60000);
    }
    HttpReply get(const std::string& target) const { return request(server->port(), "GET", target); }
  };

  // A server of the data folder `name` with the plug-in `name`, on the
  // shared plug-in worker port.
  Side start(const std::string& name) {
    Side s;
    s.data = tmp.path() / name;
    write_plugin(s.data, name, who_plugin(name));
    s.server = std::make_unique<ServerProcess>(
        s.data, std::map<std::string, std::string>{},
        std::vector<std::string>{"--plugin-worker-port", std::to_string(pw_port)});
    EXPECT_NE(s.server->port(), 0);
    EXPECT_TRUE(eventually([&] { return s.log_has("Plugin Worker 交由 GUI 控制"); }, 30)) << s.log();
    return s;
  }

  // The plug-in worker listening on the port, when exactly one does.
  std::optional<std::int64_t> listener() const {
    auto pids = platform::user_pids_listening_on(pw_port);
    if (pids.size() != 1) return std::nullopt;
    return pids[0];
  }

  static bool alive(std::int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

  // The owner's worker runs, answers its own plug-in through its server and
  // is not the other's.
  static void expect_serves(const Side& owner, const std::string& name, const Side& other,
                            const std::string& other_name) {
    auto mine = owner.get("/__plugin__/api/" + name + "/who");
    EXPECT_EQ(mine.status, 200) << mine.body;
    EXPECT_EQ(mine.json()["who"], name);
    // The other server forwards nothing to a worker that is not its own,
    // and says whose worker holds the port (a restart would not help).
    for (const auto& n : {name, other_name}) {
      auto theirs = other.get("/__plugin__/api/" + n + "/who");
      EXPECT_EQ(theirs.status, 503) << theirs.body;
      EXPECT_EQ(theirs.json()["error"], "PLUGIN_WORKER_DOWN");
      expect_names_holder(theirs, owner.data);
    }
  }

  static void expect_names_holder(const HttpReply& r, const fs::path& holder) {
    const std::string message = r.json()["message"];
    EXPECT_NE(message.find("已被另一个数据目录（" + holder.string() + "）的 Plugin Worker 占用"), std::string::npos)
        << message;
    EXPECT_EQ(message.find("请尝试重启"), std::string::npos) << message;
  }

  void TearDown() override {
    // Anything still on the port is a worker of one of our folders.
    for (auto pid : platform::user_pids_listening_on(pw_port))
      platform::kill_user_process(pid, "larkspan-plugin-worker", 5.0);
  }

  TempDir tmp{"lp_share_"};
  int pw_port = free_loopback_port();
};

TEST_F(SharedPluginPort, EachServerKeepsToTheWorkerOfItsOwnDataFolder) {
  Side a = start("left");
  Side b = start("right");
  ASSERT_EQ(a.post("/api/plugin-worker/start").json()["message"], "Plugin Worker 已启动") << a.log();
  auto a_worker = listener();
  ASSERT_TRUE(a_worker);

  // B finds A's worker on the port: it neither takes it for its own nor
  // starts one, and says so on the start route.
  auto refused = b.post("/api/plugin-worker/start");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.json()["success"], false);
  EXPECT_EQ(refused.json()["error"], "PLUGIN_WORKER_PORT_TAKEN");
  EXPECT_NE(refused.json()["message"].get<std::string>().find("另一个数据目录（" + a.data.string() + "）"),
            std::string::npos)
      << refused.body;
  EXPECT_EQ(listener(), a_worker);
  expect_serves(a, "left", b, "right");

  // B's stop route, and B's own end, leave A's worker alone.
  EXPECT_EQ(b.post("/api/plugin-worker/stop").json()["message"], "Plugin Worker 已停止");
  EXPECT_TRUE(b.log_has("属于另一个数据目录（" + a.data.string() + "），不予结束")) << b.log();
  auto st = b.server->stop();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << st->describe();
  EXPECT_TRUE(alive(*a_worker));
  EXPECT_EQ(listener(), a_worker);
  EXPECT_EQ(a.get("/__plugin__/api/left/who").json()["who"], "left");

  // The other way round: A ends its own worker when it stops; a server of
  // the right folder then starts its own, and A's successor (of the left
  // folder again) neither uses nor ends it.
  Side b2 = start("right");
  st = a.server->stop();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
  EXPECT_TRUE(eventually([&] { return !alive(*a_worker); }, 10));
  ASSERT_EQ(b2.post("/api/plugin-worker/start").json()["message"], "Plugin Worker 已启动") << b2.log();
  auto b_worker = listener();
  ASSERT_TRUE(b_worker);
  Side a2 = start("left");
  EXPECT_EQ(a2.post("/api/plugin-worker/start").status, 409);
  expect_serves(b2, "right", a2, "left");
  st = a2.server->stop();
  ASSERT_TRUE(st);
  EXPECT_TRUE(alive(*b_worker));
  EXPECT_EQ(b2.get("/__plugin__/api/right/who").json()["who"], "right");
}

TEST_F(SharedPluginPort, AWorkerOfAnotherFolderStartedByHandIsNeitherUsedNorEnded) {
  // As a window of another data folder starts one when its server cannot.
  fs::path other = tmp.path() / "other";
  write_plugin(other, "right", who_plugin("right"));
  WorkerChild worker(other, {}, pw_port);
  ASSERT_NE(worker.wait_ready(), 0) << worker.log_text();
  Side a = start("left");
  EXPECT_EQ(a.post("/api/plugin-worker/start").status, 409);
  auto refused = a.get("/__plugin__/api/right/who");
  EXPECT_EQ(refused.status, 503);
  expect_names_holder(refused, other);
  EXPECT_EQ(a.post("/api/plugin-worker/stop").json()["message"], "Plugin Worker 已停止");
  a.server->stop();
  EXPECT_FALSE(worker.proc().wait(0.5));  // still running
  EXPECT_EQ(listener(), std::optional<std::int64_t>(worker.proc().pid()));
}

}  // namespace
}  // namespace larkspan::test
