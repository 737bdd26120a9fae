// Release-document helpers shared by the server and the desktop program.
#include "larkspan/common/update_doc.h"

#include "larkspan/common/errors.h"
#include "larkspan/common/regex.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"

namespace larkspan::update_doc {

std::vector<std::string> changelog_lines(const std::string& changelog) {
  std::vector<std::string> out;
  for (const auto& line : str::split(changelog, "\n")) {
    // The Unicode-aware strip only decides whether the line is blank; the trimming below removes
    // ASCII hyphens and spaces from the ends, so "- Fixed re-sync -" gives "Fixed re-sync".
    if (unicode::strip(line).empty()) continue;
    size_t b = 0, e = line.size();
    while (b < e && (line[b] == '-' || line[b] == ' ')) ++b;
    while (e > b && (line[e - 1] == '-' || line[e - 1] == ' ')) --e;
    out.push_back(line.substr(b, e - b));
  }
  return out;
}

bool update_url_allowed(const std::string& url) {
  // Group 1 is the scheme, group 2 the host, either bracketed or plain. The host excludes '@', so
  // an address with user information does not match.
  static const Regex re(R"re(^(https?)://(\[[^\]]*\]|[^/:?#@]+)(?::\d+)?(?:[/?#].*)?$)re", Regex::IGNORECASE);
  auto m = re.match(url);
  if (!m) return false;
  // The pattern ignores case, so both groups are lowered before they are compared.
  std::string scheme = str::to_lower_ascii(m->str(1));
  if (scheme == "https") return true;
  std::string host = str::to_lower_ascii(m->str(2));
  return host == "localhost" || host == "[::1]" || str::starts_with(host, "127.");
}

long long version_part(const std::string& part) {
  std::string t = unicode::strip(part);
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  // At most 18 characters, sign included, keeps the value within long long, so stoll cannot
  // overflow. An empty part or a lone sign fails here.
  bool ok = i < t.size() && t.size() <= 18;
  for (size_t k = i; k < t.size(); ++k) ok = ok && t[k] >= '0' && t[k] <= '9';
  if (!ok) throw ValueError("invalid literal for int() with base 10: '" + part + "'");
  return std::stoll(t);
}

}  // namespace larkspan::update_doc
