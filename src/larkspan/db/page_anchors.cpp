#include "larkspan/db/page_anchors.h"

#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace larkspan::db::detail {

namespace {

constexpr size_t kStates = 16;             // bank states kept; the least recently asked goes first
constexpr size_t kStartsPerState = 16384;  // run starts kept per state (about 1 MB at most)

struct RunStart {
  int64_t position = 0;
  std::string created_at;
};

struct State {
  std::string key;
  std::optional<bool> along_index;        // the statements run along the creation-time index
  std::map<int64_t, std::string> starts;  // position -> the time whose rows begin there
};

class Anchors {
 public:
  // Whether the shortcut may be taken in this state; `check` decides once.
  template <typename Check>
  bool along_index(const std::string& key, Check&& check) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto known = state(key).along_index) return *known;
    }
    const bool along = check();  // runs statements: outside the lock
    std::lock_guard<std::mutex> lock(mu_);
    state(key).along_index = along;
    return along;
  }

  // The last known run start at or before `offset`, past the first row.
  std::optional<RunStart> nearest(const std::string& key, int64_t offset) {
    std::lock_guard<std::mutex> lock(mu_);
    const State& s = state(key);
    auto it = s.starts.upper_bound(offset);
    if (it == s.starts.begin()) return std::nullopt;
    --it;
    return RunStart{it->first, it->second};
  }

  void note(const std::string& key, RunStart found) {
    std::lock_guard<std::mutex> lock(mu_);
    State& s = state(key);
    s.starts.emplace(found.position, std::move(found.created_at));
    if (s.starts.size() <= kStartsPerState) return;
    // Full: every other start goes, so the kept ones still reach every depth.
    bool drop = false;
    for (auto it = s.starts.begin(); it != s.starts.end(); drop = !drop)
      it = drop ? s.starts.erase(it) : std::next(it);
  }

 private:
  // The state of `key`, made when new and moved to the front (lock held).
  State& state(const std::string& key) {
    for (auto it = states_.begin(); it != states_.end(); ++it) {
      if (it->key != key) continue;
      if (it != states_.begin()) states_.splice(states_.begin(), states_, it);
      return states_.front();
    }
    if (states_.size() >= kStates) states_.pop_back();
    states_.push_front(State{key, std::nullopt, {}});
    return states_.front();
  }

  std::mutex mu_;
  std::list<State> states_;
};

Anchors& anchors() {
  static auto* a = new Anchors();  // never destroyed: request threads may still list at exit
  return *a;
}

// True when SQLite runs `sql` along the creation-time index of the questions,
// in the index's order (no sorting of its own).
bool plan_runs_along_index(Connection& conn, const std::string& sql, const Params& params) {
  bool along = false;
  for (const auto& r : conn.query("EXPLAIN QUERY PLAN " + sql, params)) {
    const std::string detail = r.at(r.size() - 1).as_text();
    if (detail.find("TEMP B-TREE") != std::string::npos) return false;
    for (const char* use : {"SCAN q USING INDEX idx_questions_created", "SEARCH q USING INDEX idx_questions_created (",
                            "SCAN q USING COVERING INDEX idx_questions_created",
                            "SEARCH q USING COVERING INDEX idx_questions_created ("})
      along = along || detail.rfind(use, 0) == 0;
  }
  return along;
}

int column_of(const Row& row, std::string_view name) {
  const auto& names = row.names();
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int>(i);
  return -1;
}

// The last run start seen in rows that begin at `first_position` (the one
// nearest to the next page): a row whose time differs from the row before it
// is the first row of its time.
std::optional<RunStart> last_run_start(const std::vector<Row>& rows, int64_t first_position) {
  if (rows.empty()) return std::nullopt;
  const int col = column_of(rows.front(), "created_at");
  if (col < 0) return std::nullopt;
  for (size_t i = rows.size() - 1; i > 0; --i) {
    const Value& now = rows[i].at(static_cast<size_t>(col));
    if (now.is_text() && !(now == rows[i - 1].at(static_cast<size_t>(col))))
      return RunStart{first_position + static_cast<int64_t>(i), *now.text_ptr()};
  }
  return std::nullopt;
}

}  // namespace

std::vector<Row> creation_ordered_page(Connection& conn, const std::string& state_key, const std::string& select_from,
                                       bool descending, int64_t limit, int64_t offset) {
  const std::string order = descending ? " ORDER BY q.created_at DESC" : " ORDER BY q.created_at ASC";
  const std::string plain = select_from + order + " LIMIT ? OFFSET ?";
  if (limit <= 0) return conn.query(plain, {static_cast<long long>(limit), static_cast<long long>(offset)});
  // Rows at or past a time, in the same order. A row without a time would
  // be left out by the comparison, so the shortcut needs a bank without one.
  const std::string from_time =
      select_from + (descending ? " WHERE q.created_at <= ?" : " WHERE q.created_at >= ?") + order + " LIMIT ? OFFSET ?";
  Anchors& an = anchors();
  const bool along = an.along_index(state_key, [&] {
    return plan_runs_along_index(conn, plain, {static_cast<long long>(limit), static_cast<long long>(offset)}) &&
           plan_runs_along_index(conn, from_time, {"", static_cast<long long>(limit), 0LL}) &&
           !conn.query_value("SELECT 1 FROM questions WHERE created_at IS NULL LIMIT 1");
  });
  std::optional<RunStart> start;
  if (along && offset > 0) start = an.nearest(state_key, offset);
  std::vector<Row> rows =
      start ? conn.query(from_time, {start->created_at, static_cast<long long>(limit),
                                     static_cast<long long>(offset - start->position)})
            : conn.query(plain, {static_cast<long long>(limit), static_cast<long long>(offset)});
  if (along)
    if (auto found = last_run_start(rows, offset)) an.note(state_key, std::move(*found));
  return rows;
}

}  // namespace larkspan::db::detail
