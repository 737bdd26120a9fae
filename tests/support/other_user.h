// A second user for the tests of our per-user services: programs started as
// another user of this machine (nobody), with a home folder of their own.
//
// Only root can start a process as another user, through setpriv; CI runs as
// root. Where that is refused (not root, no setpriv, a container that forbids
// the switch), other_user() says why, and the test skips with that reason. A
// program in a folder the other user cannot reach (a build below /root) is
// copied where it can, and run_as runs the copy.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace larkspan::platform {
class Process;
}

namespace larkspan::test {

struct OtherUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::filesystem::path home;  // owned by the user; removed with the object's owner
  std::map<std::string, std::string> copies;  // program -> the copy the user runs
};

// The other user, with a fresh home below `parent` (which it may enter), or
// none with `why` set. `programs` must be runnable by that user.
std::optional<OtherUser> other_user(const std::filesystem::path& parent, const std::vector<std::filesystem::path>& programs,
                                    std::string& why);

// `argv` run as `user` (no supplementary groups).
std::vector<std::string> run_as(const OtherUser& user, const std::vector<std::string>& argv);

// The environment such a program gets on top of ours: HOME and the XDG
// folders in its home, so nothing of ours is written or read.
std::map<std::string, std::string> home_env(const OtherUser& user);

// The first line a child writes to its standard output (its line end
// removed), waited for up to 20 s; empty when none came.
std::string first_output_line(const std::shared_ptr<platform::Process>& child);

// Hands `path` (and what is below it) to `user`.
void give_to(const OtherUser& user, const std::filesystem::path& path);

}  // namespace larkspan::test
