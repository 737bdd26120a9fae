#include "larkspan/launcher/plugin_worker_key.h"

#include <cctype>

#include "larkspan/common/crypto.h"
#include "larkspan/platform/process_table.h"
#include "larkspan/platform/system.h"

namespace larkspan::launcher {

std::string new_plugin_worker_key() { return random_hex(32); }

std::optional<std::string> read_plugin_worker_key(std::int64_t pid) {
  auto key = platform::user_process_start_environment(pid, platform::program_file_name("larkspan-plugin-worker"),
                                                      kPluginWorkerKeyEnv);
  // A key as the starters draw it: letters and digits only, so it never
  // carries a line break into a request head.
  if (!key || key->size() < 16 || key->size() > 256) return std::nullopt;
  for (unsigned char c : *key)
    if (!std::isalnum(c)) return std::nullopt;
  return key;
}

}  // namespace larkspan::launcher
