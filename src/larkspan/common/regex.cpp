/*
 * Compiles patterns with PCRE2 and turns its raw offset vectors into Match objects. The search
 * forms funnel into run(), which applies the Regex's limits through a per-thread match context and
 * copies the offsets out. find_all() drives run() across the subject, and sub_fn(), sub() and
 * split() build their results from its matches. A Match holds a view of the subject and a pointer
 * to its Regex, so both must outlive it and stay in place. Match contexts circulate through a pool
 * shared by all threads, while compiled code belongs to one Regex.
 */
#include "larkspan/common/regex.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <pcre2.h>

#include "larkspan/common/errors.h"

namespace larkspan {
namespace {

constexpr size_t kUnset = std::string_view::npos;

// The limits of a match without limits of its own.
constexpr uint32_t kMatchLimit = 50'000'000;
constexpr uint32_t kDepthLimit = 100'000;
// Asks PCRE2 for its built-in heap limit, once per process; the fixed value steps in when the
// query fails or yields zero.
uint32_t default_heap_limit() {
  static const uint32_t kib = [] {
    uint32_t v = 0;
    return pcre2_config(PCRE2_CONFIG_HEAPLIMIT, &v) >= 0 && v ? v : 20'000'000u;
  }();
  return kib;
}

// A match context with a JIT stack large enough for long subjects.
struct MatchContext {
  pcre2_match_context* ctx = nullptr;
  pcre2_jit_stack* stack = nullptr;
  MatchContext() {
    ctx = pcre2_match_context_create(nullptr);
    // Starts at 64 KiB and may grow to 8 MiB. Without this stack the context still works: JIT code
    // then uses PCRE2's default of 32 KiB on the machine stack.
    stack = pcre2_jit_stack_create(64 * 1024, 8 * 1024 * 1024, nullptr);
    if (ctx && stack) pcre2_jit_stack_assign(ctx, nullptr, stack);
  }
  ~MatchContext() {
    if (ctx) pcre2_match_context_free(ctx);
    if (stack) pcre2_jit_stack_free(stack);
  }
};

// Contexts of threads that have ended, kept for the next threads: the
// servers run every request on a thread of its own, and making a context
// maps (and dropping it unmaps) its JIT stack.
struct IdleContexts {
  std::mutex mu;
  std::vector<std::unique_ptr<MatchContext>> idle;
};

IdleContexts& idle_contexts() {
  static IdleContexts* pool = new IdleContexts();  // outlives every thread's exit
  return *pool;
}

// A thread's context, borrowed from the idle ones on its first match and
// given back when the thread ends.
struct ThreadMatchContext {
  std::unique_ptr<MatchContext> context;
  ThreadMatchContext() {
    IdleContexts& pool = idle_contexts();
    {
      std::lock_guard<std::mutex> lock(pool.mu);
      if (!pool.idle.empty()) {
        context = std::move(pool.idle.back());
        pool.idle.pop_back();
      }
    }
    if (!context) context = std::make_unique<MatchContext>();
  }
  ~ThreadMatchContext() {
    IdleContexts& pool = idle_contexts();
    std::lock_guard<std::mutex> lock(pool.mu);
    // Keeps at most 64 idle contexts. One beyond that stays in `context` and is freed when the
    // member is destroyed, after the lock is released.
    if (pool.idle.size() < 64) pool.idle.push_back(std::move(context));
  }
};

// The calling thread's context, set to `limits` (the defaults where 0).
pcre2_match_context* match_context(const MatchLimits& limits) {
  thread_local ThreadMatchContext tmc;
  pcre2_match_context* ctx = tmc.context->ctx;
  if (ctx) {
    // All three are set on every call because the context is reused by other Regex objects; a
    // limit left alone would carry over from the previous match.
    pcre2_set_match_limit(ctx, limits.match ? limits.match : kMatchLimit);
    pcre2_set_depth_limit(ctx, limits.depth ? limits.depth : kDepthLimit);
    pcre2_set_heap_limit(ctx, limits.heap_kib ? limits.heap_kib : default_heap_limit());
  }
  return ctx;
}

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

Regex::Regex(std::string_view pattern, unsigned flags) : Regex(pattern, flags, MatchLimits{}) {}

Regex::Regex(std::string_view pattern, unsigned flags, const MatchLimits& limits)
    : impl_(std::make_unique<Impl>()), pattern_(pattern), limits_(limits) {
  uint32_t opts = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & IGNORECASE) opts |= PCRE2_CASELESS;
  if (flags & DOTALL) opts |= PCRE2_DOTALL;
  if (flags & MULTILINE) opts |= PCRE2_MULTILINE;
  if (flags & VERBOSE) opts |= PCRE2_EXTENDED;
  int err = 0;
  PCRE2_SIZE err_off = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), opts, &err, &err_off,
                              nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw ValueError("正则表达式无效: " + std::string(reinterpret_cast<char*>(buf)) + " (位置 " +
                     std::to_string(err_off) + ")");
  }
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when unavailable
}

// Defined here because Impl is incomplete in the header, where unique_ptr could not delete it. A
// moved-from Regex has no compiled code: destroy it or assign to it, but do not match with it.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Match> Regex::run(std::string_view subject, size_t pos, unsigned extra_options) const {
  // A pos equal to the size is valid and can still give an empty match.
  if (pos > subject.size()) return std::nullopt;
  // Sized from the pattern, so there is an offset pair for the whole match and for each group, and
  // pcre2_match does not return 0 for a vector that is too small.
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  if (!md) throw Error("out of memory");
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos,
                       extra_options, md, match_context(limits_));
  if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) {
    pcre2_match_data_free(md);
    return std::nullopt;
  }
  // Covers exhausted limits as well, so hitting one surfaces as an exception and not as a missing
  // match.
  if (rc < 0) {
    pcre2_match_data_free(md);
    throw Error("正则匹配失败 (错误码 " + std::to_string(rc) + ")");
  }
  uint32_t n = pcre2_get_ovector_count(md);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  Match m;
  m.subject_ = subject;
  m.re_ = this;
  m.spans_.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) {
      m.spans_[i] = {kUnset, kUnset};
    } else {
      m.spans_[i] = {ov[2 * i], ov[2 * i + 1]};
    }
  }
  pcre2_match_data_free(md);
  return m;
}

std::optional<Match> Regex::search(std::string_view subject, size_t pos) const { return run(subject, pos, 0); }

std::optional<Match> Regex::match(std::string_view subject, size_t pos) const {
  // Anchoring options given at match time make PCRE2 leave the JIT code and interpret, so the
  // depth and heap limits take effect on this path.
  return run(subject, pos, PCRE2_ANCHORED);
}

std::optional<Match> Regex::fullmatch(std::string_view subject) const {
  // Anchoring the end inside the match lets the engine backtrack to reach it: "a|ab" fits "ab",
  // whereas testing the end of a plain match would see "a" and fail.
  auto m = run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
  return m;
}

// Steps from the end of each match. An empty match leaves pos where it was, so the next round asks
// for a non-empty match there and moves on one character if there is none. For "a*" on "baa":
// empty at 0, nothing else at 0, so pos becomes 1; then 1 to 3; then empty at 3, where the failed
// retry ends the loop.
std::vector<Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  size_t pos = 0;
  bool last_empty = false;
  while (pos <= subject.size()) {
    std::optional<Match> m;
    if (last_empty) {
      // After an empty match, first try a non-empty match at the same place.
      m = run(subject, pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED);
      // Bytes of the form 10xxxxxx continue a character: from the first byte of "é" (C3 A9) pos
      // goes up by two, so the next search does not start inside it.
      if (!m) {
        if (pos >= subject.size()) break;
        // Advance one character (UTF-8 aware).
        ++pos;
        while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) ++pos;
        last_empty = false;
        continue;
      }
    } else {
      m = run(subject, pos, 0);
      if (!m) break;
    }
    size_t s = m->start(), e = m->end();
    last_empty = (s == e);
    pos = e;
    out.push_back(std::move(*m));
  }
  return out;
}

namespace {

// Appends `repl` with its references filled in from `m`; a group that took no part adds nothing. A
// backslash before an unlisted character, or at the very end, is kept as text.
void expand_replacement(std::string& out, std::string_view repl, const Match& m, const Regex& re) {
  for (size_t i = 0; i < repl.size(); ++i) {
    char c = repl[i];
    if (c != '\\' || i + 1 >= repl.size()) {
      out += c;
      continue;
    }
    char n = repl[i + 1];
    if (n >= '0' && n <= '9') {
      size_t j = i + 1;
      size_t g = 0;
      int digits = 0;
      // At most two digits are taken: "\123" gives group 12 followed by a literal 3.
      while (j < repl.size() && digits < 2 && repl[j] >= '0' && repl[j] <= '9') {
        g = g * 10 + static_cast<size_t>(repl[j] - '0');
        ++j;
        ++digits;
      }
      out += m.group(g);
      i = j - 1;
    } else if (n == 'g' && i + 2 < repl.size() && repl[i + 2] == '<') {
      size_t close = repl.find('>', i + 3);
      if (close == std::string_view::npos) throw ValueError("替换文本中的组引用无效");
      std::string_view name = repl.substr(i + 3, close - i - 3);
      bool numeric = !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
      if (numeric) {
        out += m.group(static_cast<size_t>(std::stoul(std::string(name))));
      } else {
        if (re.group_index(name) < 0) throw ValueError("替换文本中的组名未知");
        out += m.group(name);
      }
      i = close;
    } else if (n == '\\') {
      out += '\\';
      ++i;
    } else if (n == 'n') {
      out += '\n';
      ++i;
    } else if (n == 't') {
      out += '\t';
      ++i;
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string Regex::sub_fn(const std::function<std::string(const Match&)>& fn, std::string_view subject,
                          size_t count) const {
  std::string out;
  size_t last = 0, done = 0;
  // find_all has finished before fn first runs, so count limits the replacements, not the
  // searching.
  for (const auto& m : find_all(subject)) {
    if (count && done >= count) break;
    out.append(subject.substr(last, m.start() - last));
    out += fn(m);
    last = m.end();
    ++done;
  }
  out.append(subject.substr(last));
  return out;
}

std::string Regex::sub(std::string_view replacement, std::string_view subject, size_t count) const {
  bool literal = replacement.find('\\') == std::string_view::npos;
  return sub_fn(
      [&](const Match& m) {
        if (literal) return std::string(replacement);
        std::string r;
        expand_replacement(r, replacement, m, *this);
        return r;
      },
      subject, count);
}

std::vector<std::string> Regex::split(std::string_view subject) const {
  std::vector<std::string> out;
  size_t last = 0;
  for (const auto& m : find_all(subject)) {
    // An empty match at offset 0 would only put an empty piece in front. Other matches each end a
    // piece, so ",a" split at "," gives "" and "a".
    if (m.start() == m.end() && m.start() == 0) continue;
    out.emplace_back(subject.substr(last, m.start() - last));
    last = m.end();
  }
  out.emplace_back(subject.substr(last));
  return out;
}

// Copies the name because PCRE2 wants it zero-terminated. A name shared by several groups also
// gives -1, as the lookup is then ambiguous.
int Regex::group_index(std::string_view name) const {
  std::string n(name);
  int rc = pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  return rc < 0 ? -1 : rc;
}

std::vector<std::pair<std::string, int>> Regex::named_groups() const {
  uint32_t count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMETABLE, &table);
  std::vector<std::pair<std::string, int>> out;
  for (uint32_t i = 0; i < count; ++i) {
    PCRE2_SPTR e = table + static_cast<size_t>(i) * entry_size;
    int number = (e[0] << 8) | e[1];  // two bytes of group number, then the name
    out.emplace_back(std::string(reinterpret_cast<const char*>(e + 2)), number);
  }
  // PCRE2 keeps the table in alphabetical order, so the order of the numbers has to be restored.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return out;
}

// ---- Match ----

bool Match::matched(size_t group) const { return group < spans_.size() && spans_[group].first != kUnset; }

// An unset group and one that matched an empty text both give an empty view; matched() tells them
// apart.
std::string_view Match::group(size_t i) const {
  if (!matched(i)) return {};
  return subject_.substr(spans_[i].first, spans_[i].second - spans_[i].first);
}

std::string_view Match::group(std::string_view name) const {
  if (!re_) return {};
  int idx = re_->group_index(name);
  if (idx < 0) return {};
  return group(static_cast<size_t>(idx));
}

size_t Match::start(size_t i) const { return matched(i) ? spans_[i].first : kUnset; }
size_t Match::end(size_t i) const { return matched(i) ? spans_[i].second : kUnset; }

std::string regex_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}-#&~ \t\n\r\v\f/").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace larkspan
