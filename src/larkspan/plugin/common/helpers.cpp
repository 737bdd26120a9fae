/*
 * Splits JSON arrays into chunks, turns text into a usable file name and parses JSON with a
 * fallback value. The three functions share no state.
 */
#include "larkspan/plugin/common/helpers.h"

#include "larkspan/common/errors.h"
#include "larkspan/common/unicode.h"

namespace larkspan::plugin::common {

std::vector<Json> chunked(Json list, long long size) {
  if (size == 0) throw ValueError("range() arg 3 must not be zero");
  std::vector<Json> out;
  // A negative size or a value that is not an array gives no chunks.
  if (size < 0 || !list.is_array()) return out;
  size_t step = static_cast<size_t>(size);
  // Five items with size 2 start chunks at 0, 2 and 4, so the last holds one item.
  for (size_t start = 0; start < list.size(); start += step) {
    Json chunk = Json::array();
    for (size_t i = start; i < list.size() && i < start + step; ++i) chunk.push_back(std::move(list[i]));
    out.push_back(std::move(chunk));
  }
  return out;
}

std::string sanitize_filename(const std::string& filename) {
  std::u32string s = unicode::to_u32(unicode::strip(filename));
  for (char32_t& c : s) {
    switch (c) {
      case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
        c = '_';
        break;
      default: break;
    }
  }
  // Trimming dots and spaces can leave nothing: "..." ends up as "untitled".
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == '.' || s[b] == ' ')) ++b;
  while (e > b && (s[e - 1] == '.' || s[e - 1] == ' ')) --e;
  s = s.substr(b, e - b);
  if (s.empty()) return "untitled";
  if (s.size() > 200) {
    size_t dot = s.rfind(U'.');
    std::u32string name = dot == std::u32string::npos ? s : s.substr(0, dot);
    std::u32string ext = dot == std::u32string::npos ? std::u32string() : s.substr(dot);
    if (ext.size() >= 200) {
      // An extension this long cannot be kept whole: keep the first 200 characters.
      s = s.substr(0, 200);
    } else {
      // Lengths count code points, not bytes: 250 characters before ".pdf" are cut to 196, giving
      // 200 in all.
      s = name.substr(0, 200 - ext.size()) + ext;
    }
  }
  return unicode::from_u32(s);
}

Json safe_json_loads(const std::string& text, const Json& default_value) {
  Json j = loads_or_discarded(text);
  if (j.is_discarded()) return default_value;
  return j;
}

}  // namespace larkspan::plugin::common
