// Automatic basket snapshots, shared by the basket and exam routes.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "larkspan/common/json.h"
#include "larkspan/db/bank.h"

namespace larkspan::server::routes {

inline constexpr const char* kAutoSnapshotPrefix = "自动快照";

// The name of an automatic snapshot: prefix, "_", then the local time `t` as
// "%Y-%m-%d %H:%M".
std::string auto_snapshot_name(const std::string& prefix, std::time_t t);

// Records the basket's state as an automatic snapshot. No value when there is
// no path, no file at it (nothing is created) or no item in it, and when
// anything fails (one debug line on larkspan.server); {"skipped": true} when
// the items equal those of the newest snapshot; else the new snapshot's
// summary. Never throws: callers' answers do not depend on it.
std::optional<Json> auto_snapshot_if_needed(db::Basket& basket, const std::string& prefix = kAutoSnapshotPrefix);
std::optional<Json> auto_snapshot_if_needed(const std::string& stl_path,
                                            const std::string& prefix = kAutoSnapshotPrefix);

}  // namespace larkspan::server::routes
