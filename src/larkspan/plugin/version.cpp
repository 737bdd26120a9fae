/*
 * Tests a version against a manifest's constraint by cutting the constraint into clauses, parsing
 * both versions for each into digit texts and comparing those part by part, stopping at the first
 * clause that fails.
 */
#include "larkspan/plugin/version.h"

#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"

namespace larkspan::plugin {
namespace {

// -1, 0 or 1 for two digit texts without leading zeros.
int compare_numbers(const std::string& a, const std::string& b) {
  // Without leading zeros the longer text is the larger number, so "10" beats "9" though it sorts
  // first as text; nothing is converted to an integer, so no part can overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_tuples(const VersionTuple& a, const VersionTuple& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int c = compare_numbers(a[i], b[i]);
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

VersionTuple parse_version(std::string_view ver) {
  VersionTuple out;
  for (const std::string& part : str::split(ver, ".")) {
    size_t k = 0;
    while (k < part.size() && part[k] >= '0' && part[k] <= '9') ++k;
    std::string digits = part.substr(0, k);
    size_t nz = digits.find_first_not_of('0');
    // Stripping zeros keeps the length test in compare_numbers valid: "1.007-rc" gives "1", "7"
    // and "1.x" gives "1", "0".
    out.push_back(nz == std::string::npos ? "0" : digits.substr(nz));
  }
  return out;
}

bool compare_versions(std::string_view op, std::string_view current, std::string_view target) {
  int c = compare_tuples(parse_version(current), parse_version(target));
  if (op == ">=") return c >= 0;
  if (op == "<=") return c <= 0;
  if (op == "==") return c == 0;
  if (op == ">") return c > 0;
  if (op == "<") return c < 0;
  return true;
}

bool check_version_compat(std::string_view required, std::string_view current) {
  if (required.empty()) return true;
  // Two-character operators come first: were ">" tried before ">=", ">=1.2" would leave "=1.2",
  // which parses as 0.2.
  static const char* kOps[] = {">=", "<=", "==", ">", "<"};
  for (const std::string& raw : str::split(required, ",")) {
    std::string clause = unicode::strip(raw);
    std::string op = ">=";
    std::string ver = clause;
    for (const char* candidate : kOps) {
      if (str::starts_with(clause, candidate)) {
        op = candidate;
        ver = unicode::strip(clause.substr(std::string_view(candidate).size()));
        break;
      }
    }
    if (!compare_versions(op, current, ver)) return false;
  }
  return true;
}

}  // namespace larkspan::plugin
