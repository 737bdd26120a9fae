// Regular expressions: one wrapper over PCRE2, always UTF + UCP (Unicode
// classes for \d \w \s \b, case-insensitivity over Unicode), JIT when available.
//
// Patterns use PCRE2 syntax (a superset of what the system's patterns need:
// named groups (?P<name>...) / (?<name>...), look-arounds, lazy quantifiers).
// Offsets are byte offsets into the UTF-8 subject. A subject that is not valid
// UTF-8 may be matched: invalid bytes simply never match anything. Matching has a match limit, so a pathological pattern fails with
// an Error instead of hanging; patterns that come from outside (a plug-in's
// routes) are given much smaller limits of their own (MatchLimits).
//
// Regex objects are immutable after construction and safe to share between
// threads (match data is per call). Build them once (function-local static).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan {

class Regex;

// One match: group 0 is the whole match; a group that did not take part is unset.
class Match {
 public:
  bool matched(size_t group = 0) const;
  std::string_view group(size_t i = 0) const;        // empty when unset
  std::string_view group(std::string_view name) const;
  std::string str(size_t i = 0) const { return std::string(group(i)); }
  size_t start(size_t i = 0) const;                  // npos when unset
  size_t end(size_t i = 0) const;                    // npos when unset
  size_t group_count() const { return spans_.size() ? spans_.size() - 1 : 0; }

 private:
  friend class Regex;
  std::string_view subject_;
  std::vector<std::pair<size_t, size_t>> spans_;  // npos,npos when unset
  const Regex* re_ = nullptr;
};

// Bounds of one match call, so that a pattern's backtracking costs at most
// so much; 0 keeps the default. `match`: PCRE2's match limit (backtracking
// steps, with JIT too); `depth`: its depth limit (the interpreter's nesting
// of backtracking points); `heap_kib`: the interpreter's heap for them.
// A match that reaches one fails with an Error. A pattern's own
// (*LIMIT_MATCH=...) and the like can only lower them.
struct MatchLimits {
  uint32_t match = 0;
  uint32_t depth = 0;
  uint32_t heap_kib = 0;
};

class Regex {
 public:
  enum Flags : unsigned {
    NONE = 0,
    IGNORECASE = 1u << 0,
    DOTALL = 1u << 1,     // '.' matches line breaks too
    MULTILINE = 1u << 2,  // ^ and $ at every line
    VERBOSE = 1u << 3,    // extended syntax: blanks and # comments ignored
  };

  // Throws ValueError when the pattern does not compile.
  explicit Regex(std::string_view pattern, unsigned flags = NONE);
  Regex(std::string_view pattern, unsigned flags, const MatchLimits& limits);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // First match at or after `pos` (like re.search).
  std::optional<Match> search(std::string_view subject, size_t pos = 0) const;
  // Match anchored at `pos` (like re.match).
  std::optional<Match> match(std::string_view subject, size_t pos = 0) const;
  // Match of the whole subject (like re.fullmatch).
  std::optional<Match> fullmatch(std::string_view subject) const;
  bool contains(std::string_view subject) const { return search(subject).has_value(); }

  // All non-overlapping matches, left to right (like re.finditer).
  std::vector<Match> find_all(std::string_view subject) const;

  // Replaces every match (count = 0) or the first `count` matches.
  // The replacement text is literal except \1..\99, \g<name>, \g<1> (group
  // references) and \\; like re.sub.
  std::string sub(std::string_view replacement, std::string_view subject, size_t count = 0) const;
  std::string sub_fn(const std::function<std::string(const Match&)>& fn, std::string_view subject,
                     size_t count = 0) const;

  // Pieces between matches (like re.split without groups).
  std::vector<std::string> split(std::string_view subject) const;

  int group_index(std::string_view name) const;  // -1 when no such group
  // The named groups as (name, group number), in the order of their numbers.
  std::vector<std::pair<std::string, int>> named_groups() const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::optional<Match> run(std::string_view subject, size_t pos, unsigned extra_options) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string pattern_;
  MatchLimits limits_;
};

// Escapes text for literal use inside a pattern.
std::string regex_escape(std::string_view text);

}  // namespace larkspan
