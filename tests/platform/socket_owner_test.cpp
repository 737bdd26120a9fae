// Who made a loopback socket, told by the kernel's socket tables: the client
// end of a connection we accepted and the listener of a port, for this
// process's own sockets and for a program run as another user. The netlink
// answer and the /proc/net fallback are compared on the same sockets.
#include "larkspan/platform/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "larkspan/platform/process.h"
#include "support/loopback_listener.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

namespace larkspan::platform {
namespace {

namespace fs = std::filesystem;

using test::connect_loopback;
using test::LoopbackListener;

// Accepts one connection on `l`: our end and the client's end.
std::pair<TcpEndpoint, TcpEndpoint> accept_one(const LoopbackListener& l, int& conn) {
  auto a = l.accept_one();
  conn = a.fd;
  return {{a.local.first, a.local.second}, {a.peer.first, a.peer.second}};
}

std::shared_ptr<Process> start(const std::vector<std::string>& argv) {
  ProcessOptions o;
  o.argv = argv;
  o.stderr_mode = StreamMode::Null;
  return Process::spawn(o);
}

const fs::path kBin = LARKSPAN_BIN_DIR;

TEST(SocketOwner, OurOwnConnectionAndListener) {
  LoopbackListener l;
  int client = connect_loopback(l.port());
  ASSERT_GE(client, 0);
  int conn = -1;
  auto [local, peer] = accept_one(l, conn);
  EXPECT_EQ(connection_peer_owner(local, peer), SocketOwner::CurrentUser);
  EXPECT_EQ(detail::connection_peer_owner_from_proc(local, peer), SocketOwner::CurrentUser);
  EXPECT_EQ(loopback_listener_owner(l.port()), SocketOwner::CurrentUser);
  EXPECT_EQ(detail::loopback_listener_owner_from_proc(l.port()), SocketOwner::CurrentUser);

  // No such connection (the client's port is wrong), bad addresses.
  TcpEndpoint wrong = peer;
  wrong.port = peer.port == 65535 ? 1 : peer.port + 1;
  EXPECT_EQ(connection_peer_owner(local, wrong), SocketOwner::Unknown);
  EXPECT_EQ(detail::connection_peer_owner_from_proc(local, wrong), SocketOwner::Unknown);
  EXPECT_EQ(connection_peer_owner({"not an address", local.port}, peer), SocketOwner::Unknown);
  ::close(client);
  ::close(conn);
}

TEST(SocketOwner, NothingListening) {
  int port = 0;
  {
    LoopbackListener l;
    port = l.port();
  }
  EXPECT_EQ(loopback_listener_owner(port), SocketOwner::Unknown);
  EXPECT_EQ(detail::loopback_listener_owner_from_proc(port), SocketOwner::Unknown);
}

TEST(SocketOwner, AnotherUsersClientAndListeners) {
  test::TempDir tmp;
  std::string why;
  auto other = test::other_user(tmp.path(), {kBin / "http_call", kBin / "listen_on"}, why);
  if (!other) GTEST_SKIP() << why;

  // Its client on our listener.
  LoopbackListener l;
  auto client = start(test::run_as(*other, {(kBin / "http_call").string(), "hold", std::to_string(l.port())}));
  ASSERT_EQ(test::first_output_line(client).rfind("connected ", 0), 0u);
  int conn = -1;
  auto [local, peer] = accept_one(l, conn);
  EXPECT_EQ(connection_peer_owner(local, peer), SocketOwner::OtherUser);
  EXPECT_EQ(detail::connection_peer_owner_from_proc(local, peer), SocketOwner::OtherUser);
  client->kill();
  client->wait(10);
  ::close(conn);

  // Its listeners: on 127.0.0.1, and on the IPv6 loopback beside our own
  // IPv4 listener of the same port (a "localhost" client may reach either).
  auto v4 = start(test::run_as(*other, {(kBin / "listen_on").string(), "127.0.0.1", "0"}));
  std::string line = test::first_output_line(v4);
  ASSERT_EQ(line.rfind("listening ", 0), 0u) << line;
  int port = std::stoi(line.substr(10));
  EXPECT_EQ(loopback_listener_owner(port), SocketOwner::OtherUser);
  EXPECT_EQ(detail::loopback_listener_owner_from_proc(port), SocketOwner::OtherUser);
  v4->kill();
  v4->wait(10);

  LoopbackListener ours;
  EXPECT_EQ(loopback_listener_owner(ours.port()), SocketOwner::CurrentUser);
  auto v6 = start(test::run_as(*other, {(kBin / "listen_on").string(), "::1", std::to_string(ours.port())}));
  line = test::first_output_line(v6);
  if (line.rfind("listening ", 0) != 0) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(loopback_listener_owner(ours.port()), SocketOwner::OtherUser);
  EXPECT_EQ(detail::loopback_listener_owner_from_proc(ours.port()), SocketOwner::OtherUser);
  v6->kill();
  v6->wait(10);
}

}  // namespace
}  // namespace larkspan::platform
