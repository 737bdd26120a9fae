/*
 * Decides whether an origin belongs to one of our own loopback servers. origin_trusted() parses
 * the port, matches it against the server's own port or the origin recorded in the data folder,
 * and then asks who owns the listener there. publish_window_origin() and withdraw_window_origin()
 * write and remove that record.
 */
#include "larkspan/http/trusted_origins.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "larkspan/platform/read_file.h"
#include "larkspan/platform/replace_file.h"
#include "larkspan/platform/socket_owner.h"

namespace larkspan::server {

namespace fs = std::filesystem;

std::optional<int> loopback_origin_port(std::string_view origin) {
  for (std::string_view prefix : {std::string_view("http://127.0.0.1:"), std::string_view("http://localhost:")}) {
    if (origin.substr(0, prefix.size()) != prefix) continue;
    std::string_view port = origin.substr(prefix.size());
    // At most five digits keep value at 99999 or below, so the int cannot overflow. "08765" fails
    // here on its leading zero, while "70000" gets through the digits and fails the range check
    // after the loop.
    if (port.empty() || port.size() > 5 || port[0] == '0') return std::nullopt;
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 65535) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> recorded_window_origin(const fs::path& data_dir) {
  fs::path file = data_dir / kWindowOriginFile;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the record's place fails the regular-file
  // test.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  if (st.st_size >= 64) return std::nullopt;
  auto text = platform::read_file(file);
  // Only the page server's own form: the window never uses "localhost".
  if (!text || text->rfind("http://127.0.0.1:", 0) != 0 || !loopback_origin_port(*text)) return std::nullopt;
  return *text;
}

bool origin_trusted(std::string_view origin, int own_port, const std::optional<fs::path>& data_dir) {
  auto port = loopback_origin_port(origin);
  if (!port) return false;
  bool ours = *port == own_port;
  if (!ours && data_dir) {
    auto recorded = recorded_window_origin(*data_dir);
    ours = recorded && *recorded == origin;
  }
  return ours && platform::loopback_listener_owner(*port) == platform::SocketOwner::CurrentUser;
}

void publish_window_origin(const fs::path& data_dir, const std::string& origin) {
  platform::replace_file(data_dir / kWindowOriginFile, origin);
}

void withdraw_window_origin(const fs::path& data_dir, const std::string& origin) {
  try {
    fs::path file = data_dir / kWindowOriginFile;
    auto text = platform::read_file(file);
    if (!text || *text != origin) return;
    std::error_code ec;
    fs::remove(file, ec);
  } catch (...) {
  }
}

}  // namespace larkspan::server
