/*
 * Builds the JSON answers, looks up statuses and phrases, and turns the raw bytes of a request
 * into a Json value. The first four bytes of a body choose between two paths: wide text is joined,
 * decoded to UTF-8 and checked for depth as one string, while other bodies are checked piece by
 * piece and then parsed through a reader that empties the buffer. Both paths end in
 * parse_json_stream, which turns the parser's exceptions into ValueError. The only state defined
 * here that outlives a call is the constant status table.
 */
#include "larkspan/http/envelope.h"

#include <algorithm>
#include <istream>
#include <map>
#include <streambuf>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/unicode.h"

namespace larkspan::server {

namespace {

// Built once, on first use. The std::less<> comparator lets status_for_error search with a
// string_view without making a std::string.
const std::map<std::string, int, std::less<>>& error_status_table() {
  static const std::map<std::string, int, std::less<>> table = {
      {"QUESTION_NOT_FOUND", 404}, {"DUPLICATE_QUESTION", 400},
      {"INVALID_OPC", 400},        {"INVALID_FORMAT", 400},
      {"WORKER_BUSY", 503},        {"TASK_NOT_FOUND", 404},
      {"DATABASE_ERROR", 500},     {"INVALID_PARAMETER", 400},
      {"BANK_NOT_FOUND", 404},     {"BASKET_ITEM_NOT_FOUND", 400},
      {"FILE_NOT_FOUND", 404},     {"INVALID_FILE", 400},
      {"KNOWLEDGE_POINT_NOT_FOUND", 404}, {"NOT_FOUND", 404},
      {"MEDIA_NOT_FOUND", 404},
      // Codes the routes use beyond the first table, with the status their
      // meaning calls for.
      {"BANK_EXISTS", 409},        {"SNAPSHOT_NOT_FOUND", 404},
      {"NO_ACTIVE_BANK", 400},     {"BASKET_CLEAR_FAILED", 500},
      {"INTERNAL_ERROR", 500},     {"DISK_FULL", 507},
      {"DATA_DIR_READ_ONLY", 507}, {"DATABASE_BUSY", 503},
  };
  return table;
}

// Appends one code point as UTF-8; lone surrogates become U+FFFD.
void put_cp(std::string& out, char32_t cp) {
  // Both decoders reject such values before they call, so for them this is only a backstop.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  unicode::append_utf8(out, cp);
}

// Positions in the messages count from the start of `b`, so a byte-order mark cut off by the
// caller is not included.
std::string decode_utf16(std::string_view b, bool big_endian, const char* codec) {
  if (b.size() % 2 != 0)
    throw ValueError(std::string("'") + codec + "' codec can't decode byte at position " +
                     std::to_string(b.size() - 1) + ": truncated data");
  std::string out;
  out.reserve(b.size());
  for (size_t i = 0; i < b.size(); i += 2) {
    auto u8 = [&](size_t k) { return static_cast<unsigned char>(b[k]); };
    char32_t u = big_endian ? (u8(i) << 8 | u8(i + 1)) : (u8(i + 1) << 8 | u8(i));
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate needs four bytes, i to i + 3; a body that ends right after one is refused
      // rather than read past its end.
      if (i + 3 >= b.size())
        throw ValueError(std::string("'") + codec + "' codec can't decode bytes in position " +
                         std::to_string(i) + "-" + std::to_string(b.size() - 1) + ": unexpected end of data");
      char32_t lo = big_endian ? (u8(i + 2) << 8 | u8(i + 3)) : (u8(i + 3) << 8 | u8(i + 2));
      if (lo < 0xDC00 || lo > 0xDFFF)
        throw ValueError(std::string("'") + codec + "' codec can't decode bytes in position " +
                         std::to_string(i) + "-" + std::to_string(i + 1) + ": illegal UTF-16 surrogate");
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra step below passes over the low half, which would otherwise be refused as a stray
      // one.
      put_cp(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      throw ValueError(std::string("'") + codec + "' codec can't decode bytes in position " +
                       std::to_string(i) + "-" + std::to_string(i + 1) + ": illegal encoding");
    } else {
      put_cp(out, u);
    }
  }
  return out;
}

std::string decode_utf32(std::string_view b, bool big_endian, const char* codec) {
  // With 6 bytes the last 6 % 4 = 2 are left over, and the message names positions 4-5.
  if (b.size() % 4 != 0)
    throw ValueError(std::string("'") + codec + "' codec can't decode bytes in position " +
                     std::to_string(b.size() - b.size() % 4) + "-" + std::to_string(b.size() - 1) +
                     ": truncated data");
  std::string out;
  for (size_t i = 0; i < b.size(); i += 4) {
    // Widened to char32_t before shifting: a byte of 0x80 or more shifted by 24 would not fit a
    // signed int.
    auto u8 = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(b[k])); };
    char32_t cp = big_endian ? (u8(i) << 24 | u8(i + 1) << 16 | u8(i + 2) << 8 | u8(i + 3))
                             : (u8(i + 3) << 24 | u8(i + 2) << 16 | u8(i + 1) << 8 | u8(i));
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      throw ValueError(std::string("'") + codec + "' codec can't decode bytes in position " +
                       std::to_string(i) + "-" + std::to_string(i + 3) + ": code point not in range(0x110000)");
    put_cp(out, cp);
  }
  return out;
}

// The body as UTF-8 text, decoded in the encoding its first bytes show.
std::string decode_body_text(std::string_view b) {
  auto starts = [&](std::string_view p) { return b.substr(0, p.size()) == p; };
  using namespace std::string_view_literals;
  // The UTF-32 marks must be tried first: FF FE 00 00 also begins with the UTF-16 mark FF FE. The
  // sv suffix keeps the zero bytes, at which a plain C string would end.
  if (starts("\x00\x00\xFE\xFF"sv)) return decode_utf32(b.substr(4), true, "utf-32");
  if (starts("\xFF\xFE\x00\x00"sv)) return decode_utf32(b.substr(4), false, "utf-32");
  if (starts("\xFE\xFF"sv)) return decode_utf16(b.substr(2), true, "utf-16");
  if (starts("\xFF\xFE"sv)) return decode_utf16(b.substr(2), false, "utf-16");
  std::string_view text = b;
  if (starts("\xEF\xBB\xBF"sv)) text = b.substr(3);
  // Without a mark the zero bytes tell, as JSON starts with an ASCII character: 00 7B 00 22 is
  // UTF-16 big-endian, 00 00 00 7B UTF-32 big-endian, 7B 00 22 00 and 7B 00 00 00 their
  // little-endian forms. Two bytes can only be one UTF-16 character.
  if (b.size() >= 4) {
    if (b[0] == 0) return b[1] ? decode_utf16(b, true, "utf-16-be") : decode_utf32(b, true, "utf-32-be");
    if (b[1] == 0)
      return (b[2] || b[3]) ? decode_utf16(b, false, "utf-16-le") : decode_utf32(b, false, "utf-32-le");
  } else if (b.size() == 2) {
    if (b[0] == 0) return decode_utf16(b, true, "utf-16-be");
    if (b[1] == 0) return decode_utf16(b, false, "utf-16-le");
  }
  // parse_json_body sends only wide bodies here, and of those just one of three bytes with a zero
  // among its first two gets this far.
  if (!unicode::is_valid_utf8(text)) {
    size_t pos = 0;
    std::string_view rest = text;
    while (!rest.empty() && unicode::is_valid_utf8(rest.substr(0, 1)) && static_cast<unsigned char>(rest[0]) < 0x80) {
      rest.remove_prefix(1);
      ++pos;
    }
    throw ValueError("'utf-8' codec can't decode bytes near position " + std::to_string(pos) +
                     ": invalid UTF-8");
  }
  return std::string(text);
}

}  // namespace

Json success(Json data, std::string_view message) {
  Json out = Json::object();
  out["success"] = true;
  out["data"] = std::move(data);
  out["message"] = std::string(message);
  return out;
}

Json error(std::string_view code, std::string_view message) {
  Json out = Json::object();
  out["success"] = false;
  // The code is not checked against the status table; an unknown one goes out as given.
  out["error"] = std::string(code);
  out["message"] = std::string(message);
  return out;
}

int status_for_error(std::string_view error_code) {
  const auto& t = error_status_table();
  auto it = t.find(error_code);
  return it == t.end() ? 500 : it->second;
}

std::string json_default(std::string_view bytes) { return unicode::sanitize_utf8(bytes); }

std::string reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    // Empty for a status not listed, so a caller that needs some text must supply its own.
    default: return "";
  }
}

namespace {

// Checks that the pieces are UTF-8, a sequence split between two pieces
// included; throws the decoder's ValueError as decode_body_text does.
class Utf8Check {
 public:
  // Pieces must come in body order, with finish() after the last one.
  void feed(std::string_view p) {
    if (!carry_.empty()) {
      // For a three-byte character split after its first byte, carry_ holds 1 byte and need is 3 -
      // 1 = 2. A piece too short to supply them adds what it has and the wait goes on.
      const size_t need = sequence_length(static_cast<unsigned char>(carry_[0])) - carry_.size();
      const size_t take = std::min(need, p.size());
      carry_.append(p.substr(0, take));
      note_ascii(p.substr(0, take));
      p.remove_prefix(take);
      if (take < need) return;
      if (!unicode::is_valid_utf8(carry_)) fail();
      carry_.clear();
    }
    // A last sequence that runs on into the next piece waits for its end.
    size_t cut = p.size();
    // Looks back for the last lead byte; three steps are enough, since a four-byte sequence that
    // is whole need not be held. A piece ending in F0 9F 98 finds F0 at back = 3, and as 4 > 3
    // those three bytes are held.
    for (size_t back = 1; back <= 3 && back <= p.size(); ++back) {
      const auto c = static_cast<unsigned char>(p[p.size() - back]);
      if ((c & 0xC0) == 0x80) continue;
      if (sequence_length(c) > back) cut = p.size() - back;
      break;
    }
    // Counted before the check, so that fail() names the right position.
    note_ascii(p);
    if (!unicode::is_valid_utf8(p.substr(0, cut))) fail();
    carry_.assign(p.substr(cut));
  }
  void finish() {
    // Bytes still held mean that the body ends in the middle of a sequence.
    if (!carry_.empty()) fail();
  }

 private:
  // Bytes that cannot start a sequence, such as 0x80 or 0xFF, count as length 1: they are never
  // held back but go straight to the validity check.
  static size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
  }
  // The position the message names: where the leading run of ASCII ends.
  void note_ascii(std::string_view p) {
    if (!ascii_run_) return;
    for (char c : p) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        ascii_run_ = false;
        return;
      }
      ++ascii_;
    }
  }
  [[noreturn]] void fail() const {
    throw ValueError("'utf-8' codec can't decode bytes near position " + std::to_string(ascii_) +
                     ": invalid UTF-8");
  }
  // Between calls, the one to three first bytes of an unfinished sequence, lead byte first.
  std::string carry_;
  size_t ascii_ = 0;
  bool ascii_run_ = true;
};

// A stream over text held elsewhere.
class ViewBuf : public std::streambuf {
 public:
  // setg wants a non-const pointer, but the text is only read. The text must outlive the buffer;
  // at its end the inherited underflow reports end of file.
  explicit ViewBuf(std::string_view text) {
    char* p = const_cast<char*>(text.data());
    setg(p, p, p + text.size());
  }
};

// The parser's own message goes to the log only; the caller's ValueError carries a fixed text.
// Other exceptions pass through.
Json parse_json_stream(std::istream& in) {
  try {
    return parse_json_moving(in);
  } catch (const Json::parse_error& e) {
    logging::get_logger("larkspan.server")->warn("Invalid JSON body: {}", e.what());
    throw ValueError("请求体必须是有效的 JSON");
  } catch (const Json::out_of_range& e) {
    // A number such as 1e999 that no double can hold.
    logging::get_logger("larkspan.server")->warn("Invalid JSON body: {}", e.what());
    throw ValueError("请求体中的数值超出范围");
  }
}

[[noreturn]] void refuse_too_deep() {
  logging::get_logger("larkspan.server")->warn("Invalid JSON body: nested deeper than {} levels", kMaxJsonDepth);
  throw ValueError("请求体的 " + json_too_deep_message());
}

}  // namespace

Json parse_json_body(std::string_view bytes) {
  // Copied, because the other overload consumes its buffer.
  BodyBuffer body;
  body.append(bytes);
  return parse_json_body(std::move(body));
}

Json parse_json_body(BodyBuffer&& body) {
  // Taken over at once, so the caller's buffer is empty even when a check below throws.
  BodyBuffer taken = std::move(body);
  const std::string head = taken.head(4);
  auto starts = [&](std::string_view p) { return std::string_view(head).substr(0, p.size()) == p; };
  using namespace std::string_view_literals;
  // FF FE also covers the UTF-32 little-endian mark; decode_body_text tells the two apart. A zero
  // in the first two bytes cannot begin UTF-8 JSON.
  const bool wide = starts("\x00\x00\xFE\xFF"sv) || starts("\xFF\xFE"sv) || starts("\xFE\xFF"sv) ||
                    (head.size() >= 2 && (head[0] == 0 || head[1] == 0));
  if (wide) {
    // UTF-16 or UTF-32: decoded into a text of its own first.
    std::string text = decode_body_text(taken.take_joined());
    if (!json_depth_within_limit(text)) refuse_too_deep();
    ViewBuf view(text);
    std::istream in(&view);
    return parse_json_stream(in);
  }
  const size_t skip = starts("\xEF\xBB\xBF"sv) ? 3 : 0;
  Utf8Check utf8;
  JsonDepthScan depth;
  size_t skipped = 0;
  // This pass leaves the pieces in place, which is why both checks are made here: the reader below
  // destroys them as it goes.
  for (const std::string& piece : taken.pieces()) {
    std::string_view p = piece;
    // Never more than what is left of the mark, so skip - skipped cannot wrap; after the mark,
    // drop is 0.
    const size_t drop = std::min(p.size(), skip - skipped);
    skipped += drop;
    p.remove_prefix(drop);
    utf8.feed(p);
    depth.feed(p);
  }
  // Comes before the depth verdict, so a body that is both cut short and too deep is reported as
  // badly encoded.
  utf8.finish();
  if (!depth.within_limit()) refuse_too_deep();
  // The mark is still in the buffer, as the pass above only looked past it, so the reader must
  // skip it again. It refers to `taken`, which has to live until parsing ends.
  BodyBuffer::Reader reader(taken, skip);
  std::istream in(&reader);
  return parse_json_stream(in);
}

}  // namespace larkspan::server
