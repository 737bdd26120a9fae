// Who made a loopback socket, told by the kernel's socket tables: the client
// end of a connection we accepted and the listener of a port, for this
// process's own sockets and for a program run as another user. The netlink
// answer and the /proc/net fallback are compared on the same sockets, and the
// fallback is read from a large table of the test's own.
#include "larkspan/platform/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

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

namespace larkspan::platform {
namespace {

// A row as the kernel writes it for a socket from (local) to (remote).
std::string table_row(int slot, std::uint32_t local, int lport, std::uint32_t remote, int rport, int state,
                      unsigned uid) {
  char line[256];
  std::snprintf(line, sizeof line,
                "%4d: %08X:%04X %08X:%04X %02X 00000000:00000000 00:00000000 00000000 %5u        0 %d 1 "
                "0000000000000000 20 4 30 10 -1\n",
                slot, local, lport, remote, rport, state, uid, 100000 + slot);
  return line;
}

std::uint32_t word(const std::string& ip) {
  in_addr a{};
  ::inet_pton(AF_INET, ip.c_str(), &a);
  return a.s_addr;
}

// Netlink refused: the owner comes from a table of 10,000 rows the test
// wrote, with the client's row last, and a lookup reads it in a few
// milliseconds.
TEST(SocketOwnerFallback, ATableOfTenThousandRowsAnswersAtOnce) {
  test::TempDir dir("larkspan_socket_table_");
  LoopbackListener l;
  int client = connect_loopback(l.port());
  ASSERT_GE(client, 0);
  int conn = -1;
  auto [local, peer] = accept_one(l, conn);

  auto write_table = [&](unsigned client_uid, int client_state) {
    std::string text =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    const std::uint32_t other = word("127.0.0.2");
    for (int i = 0; i < 10000; ++i)  // other connections, some to our port from other addresses
      text += table_row(i, other, 20000 + i % 40000, word(local.address), i % 2 ? local.port : 80, 1, 4242);
    text += table_row(10000, word(peer.address), peer.port, word(local.address), local.port, client_state, client_uid);
    std::ofstream(dir.path() / "tcp", std::ios::binary) << text;
  };
  const auto tcp = (dir.path() / "tcp").string(), tcp6 = (dir.path() / "tcp6").string();
  detail::set_socket_tables(false, tcp, tcp6);  // netlink refused, no IPv6 table

  struct Case {
    unsigned uid;
    int state;
    SocketOwner want;
  };
  const unsigned me = ::geteuid();
  for (const Case& c : {Case{me, 1, SocketOwner::CurrentUser}, Case{me + 1, 1, SocketOwner::OtherUser},
                        Case{me, 6 /* TIME_WAIT */, SocketOwner::Unknown}}) {
    write_table(c.uid, c.state);
    EXPECT_EQ(connection_peer_owner(local, peer), c.want) << "uid " << c.uid << ", state " << c.state;
  }
  write_table(me, 1);
  // The best of a few lookups, so that a busy machine does not decide it.
  double best = 1e9;
  for (int i = 0; i < 10; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(connection_peer_owner(local, peer), SocketOwner::CurrentUser);
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  EXPECT_LT(best, 10.0) << "milliseconds for one lookup at 10,000 rows";

  // A row the table lacks, or no table at all: not ours.
  TcpEndpoint wrong = peer;
  wrong.port = peer.port == 65535 ? 1 : peer.port + 1;
  EXPECT_EQ(connection_peer_owner(local, wrong), SocketOwner::Unknown);
  detail::set_socket_tables(false, (dir.path() / "none").string(), tcp6);
  EXPECT_EQ(connection_peer_owner(local, peer), SocketOwner::Unknown);
  detail::reset_socket_tables();
  EXPECT_EQ(connection_peer_owner(local, peer), SocketOwner::CurrentUser);
  ::close(client);
  ::close(conn);
}

}  // namespace
}  // namespace larkspan::platform
