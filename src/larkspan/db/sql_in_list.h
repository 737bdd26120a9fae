// The "IN (?, …)" list of a statement that takes a run of values.
#pragma once

#include <string>
#include <vector>

#include "larkspan/db/connection.h"

namespace larkspan::db {

// "(?,?,…,?)" with `n` marks ("()" for none: callers skip empty runs).
std::string sql_in_list(size_t n);
// The same for `values`, each appended to `params` in order.
std::string sql_in_list(const std::vector<std::string>& values, Params& params);

}  // namespace larkspan::db
