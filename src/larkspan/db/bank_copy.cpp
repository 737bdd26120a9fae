#include "larkspan/db/bank_copy.h"


#include "larkspan/common/errors.h"
#include "larkspan/common/strings.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/store.h"
#include "larkspan/platform/replace_file.h"

namespace larkspan::db {
namespace fs = std::filesystem;

namespace {

void remove_side_files(const fs::path& p) {
  std::error_code ec;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::remove(fs::path(p.string() + suffix), ec);
}

}  // namespace

bool is_bank_file(const fs::path& path) {
  std::error_code ec;
  if (!str::ends_with(str::to_lower_ascii(path.filename().string()), ".lqbx") || !fs::is_regular_file(path, ec)) {
    return false;
  }
  try {
    Connection conn = Connection::open_raw(path, /*read_only=*/true);
    return conn.query_value("SELECT 1 FROM sqlite_master WHERE type='table' AND name='bank_meta'").has_value();
  } catch (const DatabaseError&) {
    return false;
  }
}

void copy_database_consistent(const fs::path& source, const fs::path& target) {
  try {
    platform::replace_file(target, [&](const fs::path& tmp) {
      Connection conn = Connection::open_raw_existing(source);
      conn.execute("VACUUM INTO ?", {tmp.string()});
      conn.close();
      // The new file must not meet the log of the file it replaces.
      remove_side_files(target);
    });
  } catch (const fs::filesystem_error& e) {
    throw OSError(e.code().message());
  }
}

}  // namespace larkspan::db
