// Automatic basket snapshots, shared by the basket and exam routes.
#pragma once

#include <chrono>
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

// The "after a change" snapshot, written off the request path and coalesced:
// the basket's state is recorded by a background thread once the basket has
// had no further change for the settle time, or at the latest `max_wait`
// after its first pending change, so a burst of changes (a batch add of ten
// items) makes one snapshot of the final state instead of ten that push the
// older history out of the thirty kept. The snapshot is taken as
// auto_snapshot_if_needed takes it (same name, type, skip and pruning rules).
// A call of auto_snapshot_if_needed for the same path (the snapshots taken
// before a clear, restore or exam) records the current state, so it takes
// the pending one's place. Never throws.
void schedule_auto_snapshot(const std::string& stl_path);

// Writes every pending snapshot now, on the calling thread, and waits for one
// being written; later changes are recorded at once (the server is stopping).
void flush_auto_snapshots();

// The timing of schedule_auto_snapshot (defaults: 2 s settle, 10 s at most).
// A settle time of zero writes the snapshot at once on the calling thread.
void set_auto_snapshot_timing(std::chrono::milliseconds settle,
                              std::chrono::milliseconds max_wait = std::chrono::seconds(10));

}  // namespace larkspan::server::routes
