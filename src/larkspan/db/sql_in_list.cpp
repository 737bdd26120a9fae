/*
 * Puts only marks in the SQL text; the values go to `params`, whose order must match the
 * statement's marks.
 */
#include "larkspan/db/sql_in_list.h"

namespace larkspan::db {

std::string sql_in_list(size_t n) {
  std::string s = "(";
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s + ")";
}

std::string sql_in_list(const std::vector<std::string>& values, Params& params) {
  for (const auto& v : values) params.emplace_back(v);
  return sql_in_list(values.size());
}

}  // namespace larkspan::db
