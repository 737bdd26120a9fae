// The desktop program's check for a newer release.
//
// UpdateChecker fetches one JSON release document from the update address
// and compares its version with the running one. check() runs in the
// background (at most once a day unless forced) and reports through the
// callbacks; check_sync() runs on the caller's thread and returns the record
// when a newer release is named. The address must be https (http only to a
// loopback host); with no address configured no request is made and the
// answer is "no update information". Keys the document adds beyond the known
// ones are ignored; a missing required key makes it malformed.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "larkspan/common/json.h"

namespace larkspan::backend {

struct UpdateInfo {
  std::string version;
  std::string release_date;
  std::string download_url;
  std::string changelog;
  std::optional<std::string> min_required_version;
  std::optional<long long> file_size;
  std::optional<std::string> file_md5;

  std::vector<std::string> changelog_lines() const;

  // Built from the release document; ValueError when it is not an object or
  // lacks one of the four required keys.
  static UpdateInfo from_json(const Json& doc);
};

namespace detail {
// (major, minor, patch) of "1.2.3", "0.6", "0.6.0-beta.2"; ValueError for a
// version that cannot be read.
std::array<long long, 3> parse_version(const std::string& v);
// 1 when `a` is newer, -1 when `b` is, 0 when equal or either cannot be read.
int compare_versions(const std::string& a, const std::string& b);
}  // namespace detail

// LARKSPAN_UPDATE_URL, or the build's default address (empty: none).
std::string update_url_from_environment();

class UpdateChecker {
 public:
  static constexpr double TIMEOUT = 8.0;
  static constexpr double CHECK_INTERVAL = 86400.0;

  UpdateChecker(std::string current_version, std::string update_url, double timeout = TIMEOUT);
  ~UpdateChecker();  // waits for background checks still running
  UpdateChecker(const UpdateChecker&) = delete;
  UpdateChecker& operator=(const UpdateChecker&) = delete;

  // Set once before the first check.
  std::function<void(const std::optional<UpdateInfo>&)> on_result;
  std::function<void(const std::string&)> on_error;

  void check(bool force = false);
  std::optional<UpdateInfo> check_sync();

  // Waits for the background checks started so far (tests, shutdown).
  void join();

 private:
  void do_check(bool force);
  bool is_newer(const std::string& remote_version) const;
  struct Fetched;
  Fetched fetch();
  void touch();

  std::string current_;
  std::string url_;
  double timeout_;
  std::mutex lock_;
  double last_check_time_ = 0.0;
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
};

}  // namespace larkspan::backend
