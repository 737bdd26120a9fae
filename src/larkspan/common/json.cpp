#include "larkspan/common/json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "larkspan/common/errors.h"

namespace larkspan {
namespace {

void append_hex4(std::string& out, unsigned v) {
  static const char* kHex = "0123456789abcdef";
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i.
// Invalid input yields U+FFFD and advances by one byte.
char32_t next_code_point(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  char32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// True when none of the eight bytes needs more than a copy: printable ASCII
// other than the quote and the backslash.
bool plain_word(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  const bool below_space = ((w - kOnes * 0x20) & ~w & kHighs) != 0;
  return (w & kHighs) == 0 && !below_space && !has_zero(w ^ (kOnes * '"')) && !has_zero(w ^ (kOnes * '\\')) &&
         !has_zero(w ^ (kOnes * 0x7F));
}

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Runs that need no escape go out as they are: printable ASCII without
    // quote or backslash and, in the UTF-8 form, well-formed sequences.
    size_t run = i;
    while (run < s.size()) {
      if (run + 8 <= s.size()) {
        uint64_t w;
        std::memcpy(&w, s.data() + run, 8);
        if (plain_word(w)) {
          run += 8;
          continue;
        }
      }
      const unsigned char c = static_cast<unsigned char>(s[run]);
      if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
        ++run;
        continue;
      }
      if (c >= 0x80 && !ensure_ascii) {
        size_t next = run;
        next_code_point(s, next);
        if (next - run > 1) {  // a whole sequence (a bad byte advances by one)
          run = next;
          continue;
        }
      }
      break;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp < 0x20) {
      append_hex4(out, cp);
    } else if (cp < 0x7F || (cp == 0x7F && !ensure_ascii)) {
      out += static_cast<char>(cp);
    } else if (!ensure_ascii) {
      append_utf8(out, cp);
    } else if (cp < 0x10000) {
      append_hex4(out, cp);
    } else {
      char32_t v = cp - 0x10000;
      append_hex4(out, 0xD800 + (v >> 10));
      append_hex4(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
}

void write_number_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
  } else {
    out += Json(d).dump();
  }
}

// A long array (a preview's questions) is written a few blocks at a time,
// each on its own thread into its own text, joined in order afterwards.
constexpr size_t kItemsPerThread = 128;
constexpr size_t kMaxThreads = 4;
thread_local bool t_in_block = false;  // blocks are not split again

struct Writer {
  const DumpOptions& opt;
  std::string out;

  void write_items(const Json::array_t& items, int level) {
    const size_t n = items.size();
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t blocks = t_in_block ? 1 : std::min({cores, kMaxThreads, n / kItemsPerThread});
    if (blocks <= 1) {
      for (size_t i = 0; i < n; ++i) {
        if (i) item_sep(level);
        write(items[i], level);
      }
      return;
    }
    // Each block's text is given its room at once (a long text grown step by
    // step is copied and touched again at every step); the first block is
    // written straight into this writer's text.
    std::vector<size_t> room(blocks, 0);
    for (size_t b = 0; b < blocks; ++b)
      for (size_t i = n * b / blocks, end = n * (b + 1) / blocks; i < end; ++i) room[b] += text_room(items[i]);
    size_t all = 0;
    for (size_t r : room) all += r;
    out.reserve(out.size() + all);
    std::vector<std::string> texts(blocks);
    std::vector<std::exception_ptr> failures(blocks);
    auto run_block = [&](size_t b) {
      const bool outer = t_in_block;
      t_in_block = true;
      try {
        Writer w{opt, {}};
        if (b == 0) {
          w.out = std::move(out);
        } else {
          w.out.reserve(room[b]);
        }
        for (size_t i = n * b / blocks, end = n * (b + 1) / blocks; i < end; ++i) {
          if (i != n * b / blocks) w.item_sep(level);
          w.write(items[i], level);
        }
        if (b == 0) {
          out = std::move(w.out);
        } else {
          texts[b] = std::move(w.out);
        }
      } catch (...) {
        failures[b] = std::current_exception();
      }
      t_in_block = outer;
    };
    std::vector<std::thread> threads;
    size_t started = 1;
    for (; started < blocks; ++started) {
      try {
        threads.emplace_back(run_block, started);
      } catch (...) {
        break;  // no thread to be had: the rest is written here
      }
    }
    run_block(0);
    for (size_t b = started; b < blocks; ++b) run_block(b);
    for (auto& t : threads) t.join();
    for (auto& f : failures)
      if (f) std::rethrow_exception(f);
    for (size_t b = 1; b < blocks; ++b) {
      item_sep(level);
      out += texts[b];
    }
  }

  // Room enough for the text of one value in every form (each byte of a
  // string escaped to at most two: a three-byte character becomes six).
  size_t text_room(const Json& v) const {
    const size_t sep = opt.item_separator.size() + opt.key_separator.size() +
                       (opt.indent > 0 ? 1 + static_cast<size_t>(opt.indent) * 8 : 0);
    switch (v.type()) {
      case Json::value_t::string: return 2 * v.get_ref<const std::string&>().size() + 2 + sep;
      case Json::value_t::array: {
        size_t r = 2 + sep;
        for (const auto& e : v) r += text_room(e);
        return r;
      }
      case Json::value_t::object: {
        size_t r = 2 + sep;
        for (auto it = v.begin(); it != v.end(); ++it) r += 2 * it.key().size() + 2 + text_room(it.value());
        return r;
      }
      default: return 32 + sep;
    }
  }

  void newline(int level) {
    out += '\n';
    out.append(static_cast<size_t>(opt.indent) * level, ' ');
  }

  void item_sep(int level) {
    if (opt.indent >= 0) {
      // With indentation the separator's trailing blank gives way to the line break.
      std::string_view sep = opt.item_separator;
      while (!sep.empty() && sep.back() == ' ') sep.remove_suffix(1);
      out += sep;
      newline(level);
    } else {
      out += opt.item_separator;
    }
  }

  void write(const Json& v, int level) {
    switch (v.type()) {
      case Json::value_t::null: out += "null"; break;
      case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
      case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
      case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
      case Json::value_t::number_float: write_number_float(out, v.get<double>()); break;
      case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), opt.ensure_ascii); break;
      case Json::value_t::array: {
        if (v.empty()) { out += "[]"; break; }
        out += '[';
        if (opt.indent >= 0) newline(level + 1);
        write_items(v.get_ref<const Json::array_t&>(), level + 1);
        if (opt.indent >= 0) newline(level);
        out += ']';
        break;
      }
      case Json::value_t::object: {
        if (v.empty()) { out += "{}"; break; }
        out += '{';
        if (opt.indent >= 0) newline(level + 1);
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) item_sep(level + 1);
          first = false;
          write_string(out, it.key(), opt.ensure_ascii);
          out += opt.key_separator;
          write(it.value(), level + 1);
        }
        if (opt.indent >= 0) newline(level);
        out += '}';
        break;
      }
      case Json::value_t::binary: out += "null"; break;
      case Json::value_t::discarded: out += "null"; break;
    }
  }
};

}  // namespace

std::string dumps(const Json& value, const DumpOptions& options) {
  Writer w{options, {}};
  w.write(value, 0);
  return std::move(w.out);
}

void append_json_string(std::string& out, std::string_view s, bool ensure_ascii) {
  write_string(out, s, ensure_ascii);
}

void append_json_float(std::string& out, double d) { write_number_float(out, d); }

std::string dumps_ascii(const Json& value) { return dumps(value, DumpOptions{}); }

std::string dumps_utf8(const Json& value) {
  DumpOptions o;
  o.ensure_ascii = false;
  return dumps(value, o);
}

bool json_depth_within_limit(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, whatever it is
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

void JsonDepthScan::feed(std::string_view piece) {
  for (const char c : piece) {
    if (!within_) return;
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;  // the escaped character, whatever it is
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
    } else if (c == '"') {
      in_string_ = true;
    } else if (c == '[' || c == '{') {
      if (++depth_ > kMaxJsonDepth) within_ = false;
    } else if ((c == ']' || c == '}') && depth_ > 0) {
      --depth_;
    }
  }
}

namespace {

// Builds the value as nlohmann's own DOM parser does, but takes the strings
// the lexer hands over instead of copying them.
class MovingDom {
 public:
  explicit MovingDom(Json& root) : root_(root) {}

  bool null() { return place(nullptr); }
  bool boolean(bool v) { return place(v); }
  bool number_integer(Json::number_integer_t v) { return place(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return place(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return place(v); }
  bool string(Json::string_t& v) { return place(std::move(v)); }
  bool binary(Json::binary_t& v) { return place(Json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    stack_.push_back(put(Json(Json::value_t::object)));
    return true;
  }
  bool key(Json::string_t& k) {
    member_ = &(*stack_.back())[std::move(k)];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back(put(Json(Json::value_t::array)));
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  template <class V>
  bool place(V&& v) {
    put(Json(std::forward<V>(v)));
    return true;
  }
  Json* put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  Json& root_;
  std::vector<Json*> stack_;
  Json* member_ = nullptr;
};

}  // namespace

Json parse_json_moving(std::istream& in) {
  Json root;
  MovingDom dom(root);
  Json::sax_parse(in, &dom, nlohmann::detail::input_format_t::json, /*strict=*/true);
  return root;
}

std::string json_too_deep_message() {
  return "JSON 嵌套层数超过 " + std::to_string(kMaxJsonDepth) + " 层";
}

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_space(std::string_view t, size_t& i) {
  while (i < t.size() && is_json_space(t[i])) ++i;
}

// Moves `i` past the string that starts at t[i] (a quote); false when the
// string does not end or holds a raw control character.
bool skip_string(std::string_view t, size_t& i) {
  for (++i; i < t.size(); ++i) {
    // Runs of plain bytes are passed eight at a time.
    while (i + 8 <= t.size()) {
      uint64_t w;
      std::memcpy(&w, t.data() + i, 8);
      if (!plain_word(w)) break;
      i += 8;
    }
    if (i >= t.size()) break;
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      ++i;
      return true;
    } else if (c < 0x20) {
      return false;
    }
  }
  return false;
}

// Moves `i` past the value that starts at t[i]; false when its brackets or
// strings do not match.
bool skip_value(std::string_view t, size_t& i) {
  std::string closers;  // the brackets still open, innermost last
  do {
    if (i >= t.size()) return false;
    const char c = t[i];
    if (c == '"') {
      if (!skip_string(t, i)) return false;
    } else if (c == '{' || c == '[') {
      if (closers.size() == kMaxJsonDepth) return false;
      closers += c == '{' ? '}' : ']';
      ++i;
    } else if (c == '}' || c == ']') {
      if (closers.empty() || closers.back() != c) return false;
      closers.pop_back();
      ++i;
    } else if (closers.empty()) {
      // A number or literal at the outer level: up to the next separator.
      const size_t start = i;
      while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !is_json_space(t[i])) ++i;
      return i > start;
    } else {
      ++i;
    }
  } while (!closers.empty());
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape \uXXXX at t[i] (the backslash), or -1.
long escaped_unit(std::string_view t, size_t i) {
  if (i + 6 > t.size() || t[i] != '\\' || t[i + 1] != 'u') return -1;
  long v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = hex_value(t[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

std::optional<std::string_view> json_member_text(std::string_view t, std::string_view key) {
  size_t i = 0;
  skip_space(t, i);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  ++i;
  skip_space(t, i);
  if (i < t.size() && t[i] == '}') return std::nullopt;
  while (i < t.size()) {
    if (t[i] != '"') return std::nullopt;
    const size_t key_start = i + 1;
    if (!skip_string(t, i)) return std::nullopt;
    const std::string_view name = t.substr(key_start, i - 1 - key_start);
    skip_space(t, i);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    ++i;
    skip_space(t, i);
    const size_t value_start = i;
    if (!skip_value(t, i)) return std::nullopt;
    if (name == key) return t.substr(value_start, i - value_start);
    skip_space(t, i);
    if (i >= t.size() || t[i] != ',') return std::nullopt;
    ++i;
    skip_space(t, i);
  }
  return std::nullopt;
}

void append_ascii_json_as_utf8(std::string& out, std::string_view t) {
  // The UTF-8 form is never longer than the escapes it replaces: the text is
  // written into room made once, which is cut to what was written.
  const size_t start = out.size();
  out.resize(start + t.size());
  char* w = out.data() + start;
  auto put_utf8 = [&w](char32_t cp) {
    if (cp < 0x800) {
      *w++ = static_cast<char>(0xC0 | (cp >> 6));
    } else if (cp < 0x10000) {
      *w++ = static_cast<char>(0xE0 | (cp >> 12));
      *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    } else {
      *w++ = static_cast<char>(0xF0 | (cp >> 18));
      *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  };
  auto copy = [&w](std::string_view bytes) {
    std::memcpy(w, bytes.data(), bytes.size());
    w += bytes.size();
  };
  size_t i = 0;
  while (i < t.size()) {
    const void* found = std::memchr(t.data() + i, '\\', t.size() - i);
    if (!found) {
      copy(t.substr(i));
      break;
    }
    const size_t slash = static_cast<size_t>(static_cast<const char*>(found) - t.data());
    copy(t.substr(i, slash - i));
    i = slash;
    const long unit = escaped_unit(t, i);
    if (unit < 0x7F) {
      // Not a \u escape, or one of a character both forms escape: as it is.
      const size_t n = std::min<size_t>(unit < 0 ? 2 : 6, t.size() - i);
      copy(t.substr(i, n));
      i += n;
      continue;
    }
    if (unit == 0x7F) {
      *w++ = '\x7f';
      i += 6;
      continue;
    }
    char32_t cp = static_cast<char32_t>(unit);
    if (unit >= 0xD800 && unit < 0xE000) {
      // A surrogate is a character only as the first of a pair; a lone one
      // stays escaped (its bytes would not be UTF-8).
      const long low = unit < 0xDC00 ? escaped_unit(t, i + 6) : -1;
      if (low < 0xDC00 || low >= 0xE000) {
        copy(t.substr(i, 6));
        i += 6;
        continue;
      }
      cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
      i += 6;
    }
    i += 6;
    put_utf8(cp);
  }
  out.resize(static_cast<size_t>(w - out.data()));
}

std::string ascii_json_to_utf8(std::string_view t) {
  std::string out;
  append_ascii_json_as_utf8(out, t);
  return out;
}

Json loads(std::string_view text) {
  if (!json_depth_within_limit(text)) throw ValueError(json_too_deep_message());
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) throw ValueError("JSON 格式错误");
  return j;
}

Json loads_or_discarded(std::string_view text) {
  if (!json_depth_within_limit(text)) return Json(Json::value_t::discarded);
  return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace larkspan
