// Which pages our servers trust: the server's own origin and the desktop
// window's recorded page-server origin, each only while what listens on its
// port is ours. Real listeners in this process, and a program of another
// user where the machine lets the test start one.
#include "larkspan/http/trusted_origins.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "larkspan/platform/process.h"
#include "support/loopback_listener.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

namespace larkspan::server {
namespace {

namespace fs = std::filesystem;

using Listener = test::LoopbackListener;

std::string o(int port) { return "http://127.0.0.1:" + std::to_string(port); }
std::string lo(int port) { return "http://localhost:" + std::to_string(port); }

TEST(TrustedOrigins, TheFormOfALoopbackOrigin) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"http://localhost:5173", 5173},    {"http://127.0.0.1:9274", 9274},
      {"http://127.0.0.1:1", 1},          {"http://localhost:65535", 65535},
      {"file://", {}},                    {"null", {}},
      {"NULL", {}},                       {"", {}},
      {"http://localhost", {}},           {"https://localhost:9274", {}},
      {"http://localhost.evil.com", {}},  {"http://127.0.0.1.evil.com:80", {}},
      {"http://localhost@evil.example", {}}, {"http://localhost:80@evil.example", {}},
      {"http://localhost:80.evil.example", {}}, {"http://LOCALHOST:9274", {}},
      {"HTTP://127.0.0.1:9274", {}},      {"http://localhost.:9274", {}},
      {"http://127.0.0.1:9274/", {}},     {"http://127.0.0.1:0", {}},
      {"http://127.0.0.1:65536", {}},     {"http://127.0.0.1:09274", {}},
      {"http://127.0.0.1:", {}},          {"http://127.0.0.1:99999999999999999999", {}},
      {"http://127.0.0.1:9274 ", {}},     {"http://[::1]:9274", {}},
      {"http://127.0.0.2:9274", {}},      {"file:///etc", {}},
  };
  for (const auto& [origin, port] : cases) EXPECT_EQ(loopback_origin_port(origin), port) << origin;
}

TEST(TrustedOrigins, OwnOriginAndTheWindowsRecordOnly) {
  test::TempDir data;
  Listener own, page, other_page;
  // The server's own origin under both names; no other port, no window yet.
  EXPECT_TRUE(origin_trusted(o(own.port()), own.port(), data.path()));
  EXPECT_TRUE(origin_trusted(lo(own.port()), own.port(), data.path()));
  EXPECT_FALSE(origin_trusted(o(page.port()), own.port(), data.path()));
  EXPECT_FALSE(origin_trusted("null", own.port(), data.path()));
  EXPECT_FALSE(origin_trusted("file://", own.port(), data.path()));

  // The window's page server, while its record names it: exactly that origin.
  publish_window_origin(data.path(), o(page.port()));
  EXPECT_EQ(recorded_window_origin(data.path()), o(page.port()));
  EXPECT_TRUE(origin_trusted(o(page.port()), own.port(), data.path()));
  EXPECT_FALSE(origin_trusted(lo(page.port()), own.port(), data.path()));
  EXPECT_FALSE(origin_trusted(o(other_page.port()), own.port(), data.path()));
  EXPECT_FALSE(origin_trusted(o(page.port()), own.port(), std::nullopt)) << "a server told not to trust the window";

  // A later window's record replaces it; the first window's withdrawal then
  // leaves the later record alone.
  publish_window_origin(data.path(), o(other_page.port()));
  EXPECT_FALSE(origin_trusted(o(page.port()), own.port(), data.path()));
  EXPECT_TRUE(origin_trusted(o(other_page.port()), own.port(), data.path()));
  withdraw_window_origin(data.path(), o(page.port()));
  EXPECT_TRUE(origin_trusted(o(other_page.port()), own.port(), data.path()));
  withdraw_window_origin(data.path(), o(other_page.port()));
  EXPECT_FALSE(fs::exists(data.path() / kWindowOriginFile));
  EXPECT_FALSE(origin_trusted(o(other_page.port()), own.port(), data.path()));

  // A record whose port nothing listens on any more (a window that was
  // killed) is not trusted; nor is a record of another form.
  int gone = 0;
  {
    Listener l;
    gone = l.port();
  }
  publish_window_origin(data.path(), o(gone));
  EXPECT_FALSE(origin_trusted(o(gone), own.port(), data.path()));
  for (const std::string& text : {lo(page.port()), o(page.port()) + "\n", std::string("null")}) {
    test::write_file(data.path() / kWindowOriginFile, text);
    EXPECT_FALSE(recorded_window_origin(data.path())) << text;
    EXPECT_FALSE(origin_trusted(text, own.port(), data.path())) << text;
  }
}

TEST(TrustedOrigins, AnotherUsersListenerIsNeverOurs) {
  test::TempDir tmp;
  const fs::path listen_on = fs::path(LARKSPAN_BIN_DIR) / "listen_on";
  std::string why;
  auto other = test::other_user(tmp.path(), {listen_on}, why);
  if (!other) GTEST_SKIP() << why;
  test::TempDir data;
  auto start = [&](const std::string& address, int port) {
    platform::ProcessOptions po;
    po.argv = test::run_as(*other, {listen_on.string(), address, std::to_string(port)});
    po.stderr_mode = platform::StreamMode::Null;
    return platform::Process::spawn(po);
  };

  // The port of a window that is gone, now held by another user's program.
  auto foreign = start("127.0.0.1", 0);
  std::string line = test::first_output_line(foreign);
  ASSERT_EQ(line.rfind("listening ", 0), 0u) << line;
  int port = std::stoi(line.substr(10));
  Listener own;
  publish_window_origin(data.path(), o(port));
  EXPECT_FALSE(origin_trusted(o(port), own.port(), data.path()));
  EXPECT_FALSE(origin_trusted(o(port), port, data.path())) << "not even as a server's own port";
  foreign->kill();
  foreign->wait(10);

  // Our server on 127.0.0.1 and another user's page on the IPv6 loopback of
  // the same port: a "localhost" page may be theirs, so neither name counts.
  EXPECT_TRUE(origin_trusted(lo(own.port()), own.port(), data.path()));
  auto beside = start("::1", own.port());
  line = test::first_output_line(beside);
  if (line.rfind("listening ", 0) != 0) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_FALSE(origin_trusted(lo(own.port()), own.port(), data.path()));
  EXPECT_FALSE(origin_trusted(o(own.port()), own.port(), data.path()));
  beside->kill();
  beside->wait(10);

  // A record file another user made is not the window's.
  test::write_file(data.path() / kWindowOriginFile, o(own.port()));
  ASSERT_EQ(::chown((data.path() / kWindowOriginFile).c_str(), other->uid, other->gid), 0);
  EXPECT_FALSE(recorded_window_origin(data.path()));
}

}  // namespace
}  // namespace larkspan::server
