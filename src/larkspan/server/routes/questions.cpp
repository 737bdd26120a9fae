/*
 * Serves questions over HTTP: the paged list with its filters, one question in full, its pictures,
 * creating, editing and deleting, and the usage records. A handler settles which bank is meant,
 * from the request or the active one, has it checked for the intended use, then opens a db::Bank
 * that lives as long as the request. After a refusal the handler returns at once, as the answer is
 * already given. List pages are written directly as JSON text and kept in a shared memo keyed by
 * the bank's state, while the other answers go through Json.
 */
#include "larkspan/server/routes/questions.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/regex.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/text_memo.h"
#include "larkspan/common/unicode.h"
#include "larkspan/common/value.h"
#include "larkspan/db/store_file_check.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/kp_lookup.h"
#include "larkspan/db/kp_tree.h"
#include "larkspan/db/media.h"
#include "larkspan/db/question_batch.h"
#include "larkspan/db/question_edit.h"
#include "larkspan/db/question_query.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/usage.h"
#include "larkspan/db/user_config.h"
#include "larkspan/opc/html_render.h"
#include "larkspan/platform/write_target.h"
#include "larkspan/server/path_guard.h"
#include "larkspan/server/routes/questions_render_cache.h"
#include "larkspan/server/routes/knowledge_names.h"
#include "larkspan/server/user_path_fault.h"
#include "larkspan/opc/fragment_text.h"

namespace larkspan::server::routes {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.server"); }

// Pairs of stored key and Chinese name. display_question_type searches it by either side, so a new
// question type needs just a row here to be shown properly.
const std::vector<std::pair<std::string, std::string>>& type_table() {
  static const std::vector<std::pair<std::string, std::string>> t = {
      {"choice", "选择题"}, {"fill", "填空题"},  {"judge", "判断题"},
      {"calculate", "计算题"}, {"proof", "证明题"}, {"essay", "简答题"},
  };
  return t;
}

// Finds an opening or self-closing Word element, the sign that a column meant for plain text holds
// Word markup instead. A closing tag alone does not match, as "w:" must follow the bracket
// directly.
const Regex& wml_tag_re() {
  static const Regex re(R"(<w:\w+[\s/>])");
  return re;
}

// Absent, null and non-text values all read as "", so callers need a single test for empty.
std::string text_or_empty(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Unlike text_or_empty this keeps "no value" apart from "", and a number or other value is turned
// into its display text instead of being dropped.
std::optional<std::string> opt_text_of(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return value::display_text(*it);
}

// "1" / "-3" / " 20 " -> integer; ValueError naming the parameter otherwise.
int64_t int_param(const std::string& text, const char* name) { return value::to_int(Json(text), name); }

Json media_images(const std::string& id, const db::QuestionMedia& media, const std::string& bank) {
  Json images = Json::array();
  for (const auto& [rid, file] : media)
    images.push_back(Json{{"rid", rid}, {"filename", file.filename}, {"url", media_url(id, rid, bank)}});
  return images;
}

// The column stores JSON as text. Empty text, text that does not parse and a value of the wrong
// kind all give the empty list or object, so one damaged column does not fail the whole question;
// "{}" read with want_list gives [].
Json parse_json_column(const Json& row, const char* key, bool want_list) {
  std::string raw = text_or_empty(row, key);
  Json empty = want_list ? Json::array() : Json::object();
  if (raw.empty()) return empty;
  try {
    Json v = loads(raw);
    if (want_list ? v.is_array() : v.is_object()) return v;
  } catch (const std::exception&) {
  }
  return empty;
}

// A text-valued body member: absent or null -> no value; text -> itself;
// anything else is a clear 400.
std::optional<std::string> body_text(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw ValueError(std::string(key) + " 必须是文本");
  return it->get<std::string>();
}

// The same, as a view of the text in the body ("" when absent or null).
std::string_view body_text_view(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_string()) throw ValueError(std::string(key) + " 必须是文本");
  // The view points into the body, so it ends when that member is moved or changed.
  // question_create uses it for its emptiness test before it takes the text out.
  return it->get_ref<const std::string&>();
}

// Elements that are not text are accepted through their display text, so 12 becomes "12". Order
// and duplicates are kept.
std::vector<std::string> id_list(const Json& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.is_string() ? e.get<std::string>() : value::display_text(e));
  return out;
}

// Null passes for each field listed here. Wrong kinds throw ValueError before question_edit opens
// the bank. A field added to that handler's editable list needs its type checked here too.
void check_edit_field_types(const Json& changes) {
  static const char* text_fields[] = {"content_opc", "content_html", "answer", "answer_opc",
                                      "analysis", "analysis_opc", "question_type", "difficulty"};
  for (const char* f : text_fields) {
    auto it = changes.find(f);
    if (it != changes.end() && !it->is_null() && !it->is_string()) throw ValueError(std::string(f) + " 必须是文本");
  }
  auto kp = changes.find("knowledge_point_ids");
  if (kp != changes.end() && !kp->is_null() && !kp->is_array()) throw ValueError("knowledge_point_ids 必须是数组");
  auto tags = changes.find("custom_tags");
  if (tags != changes.end() && !tags->is_null() && !tags->is_object()) throw ValueError("custom_tags 必须是对象");
}

// The list's preview of a stem: the text of content_html (nullptr when the
// column holds no text) unless it is empty or Word markup, else the visible
// text of content_opc; at most 200 characters.
std::string preview_text_of(const std::string* html, const std::string& opc_text) {
  static const Regex tag_re(R"(<[^>]+>)");
  static const Regex entity_re(R"(&(?:\w+|#\d+|#x[0-9a-fA-F]+);)");
  static const Regex blanks_re(R"([ \t]+)");
  if (html) {
    if (!unicode::strip(*html).empty() && !wml_tag_re().contains(*html)) {
      // Tags and entities are removed with nothing put in their place; entities are not decoded,
      // so "a&nbsp;b" becomes "ab". Runs of spaces and tabs then shrink to one space.
      std::string text = tag_re.sub("", *html);
      text = entity_re.sub("", text);
      text = unicode::strip(blanks_re.sub(" ", text));
      // Text made of nothing but tags, such as a lone picture, is empty by now and falls through
      // to the Word markup below.
      if (!text.empty()) return unicode::truncate(text, 200);
    }
  }
  if (!opc_text.empty()) {
    std::string text = opc::extract_opc_text(opc_text);
    if (!text.empty()) return unicode::truncate(text, 200);
  }
  return "";
}


const std::string* column_text(const db::Row& row, std::string_view name) { return row_column_text(row, name); }

// Answers of the list page by bank, bank state and the page's parameters.
TextMemo& page_memo() {
  // Allocated once and not deleted, so no destructor runs at exit while another thread may still
  // be using the memo.
  static TextMemo* m = new TextMemo(16u << 20);
  return *m;
}

// The length prefix keeps neighbouring parts apart: "ab" and "c" give "2:ab1:c", while "a" and
// "bc" give "1:a2:bc". Without it a keyword could run into the next filter and two different
// requests would share an answer.
void add_key_part(std::string& key, std::string_view part) {
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

// Whatever changes the answer has to be part of this key: the renderer version, the bank, the
// filters and sort order, the bank's content stamp and the paging. A new list parameter left out
// here would make one request receive another's page.
std::string page_key(const std::string& bank, const db::Connection::ContentStamp& stamp,
                     const db::ListQuestionsArgs& a, int64_t page, int64_t page_size) {
  std::string key;
  add_key_part(key, std::to_string(opc::kRendererVersion));  // the list answer holds rendered stems
  for (std::string_view part : {std::string_view(bank), std::string_view(a.keyword), std::string_view(a.question_type),
                                std::string_view(a.difficulty), std::string_view(a.knowledge_point_id),
                                std::string_view(a.sort_by), std::string_view(a.sort_order)})
    add_key_part(key, part);
  // The page is in the key both as listed (a.page) and as asked for (page). Pages 0 and 1 list the
  // same rows, but the answer repeats the number asked for, so they must not share a text.
  for (int64_t n : {static_cast<int64_t>(stamp.connection), stamp.data_version, stamp.own_changes,
                    stamp.schema_version, a.page, a.page_size, page, page_size})
    add_key_part(key, std::to_string(n));
  return key;
}

// One item of the list answer as JSON text, byte for byte what the row's
// Json with the list's own keys set on it writes: the columns in the query's
// order (a repeated name in its first place with its last value), then
// question_type_display, preview_text, content_mathml (for a stem with Word
// markup) and images (for a question with stored images), each of these
// taking the place of a column of the same name. False when the stem could
// not be rendered (its content_mathml is then empty).
bool append_list_item(std::string& out, const db::Row& row, const std::map<std::string, db::QuestionMedia>& media,
                      const std::string& bank) {
  bool rendered = true;
  const std::string* id_text = column_text(row, "id");
  const std::string id = id_text ? *id_text : "";
  const std::string* type = column_text(row, "question_type");
  const std::string* opc_text = column_text(row, "content_opc");
  const db::QuestionMedia* qm = nullptr;
  // A row without a text id has no pictures looked up for it. An entry with no files counts as no
  // pictures as well, so the images key is then left out.
  if (!id.empty()) {
    auto it = media.find(id);
    if (it != media.end() && !it->second.empty()) qm = &it->second;
  }

  std::vector<RowExtra> extras;
  extras.reserve(4);
  extras.push_back({"question_type_display", {}});
  append_json_string(extras.back().text, display_question_type(type ? *type : std::string()), false);
  extras.push_back({"preview_text", {}});
  append_json_string(extras.back().text, preview_text_of(column_text(row, "content_html"), opc_text ? *opc_text : ""),
                     false);
  if (opc_text && !opc_text->empty()) {
    std::string html;
    // A stem that cannot be rendered must not fail the whole page: it gets an empty
    // content_mathml, and the false result keeps question_list from storing the page, so the next
    // request tries again.
    try {
      opc::RidSet rids;
      if (qm)
        for (const auto& [rid, f] : *qm) rids.insert(rid);
      html = render_fragment_cached(*opc_text, id, bank, qm ? &rids : nullptr);
    } catch (const std::exception& e) {
      log()->warn("[MathML] 转换 content_opc 失败 (question_id={})\n{}", id, e.what());
      html.clear();
      rendered = false;
    }
    extras.push_back({"content_mathml", {}});
    append_json_string(extras.back().text, html, false);
  }
  if (qm) {
    extras.push_back({"images", {}});
    // The list is written by hand with the same ", " and ": " separators as append_row_json, since
    // the item must match byte for byte what Json would write. Values go through
    // append_json_string, which does the quoting.
    std::string& t = extras.back().text;
    t += '[';
    bool first = true;
    for (const auto& [rid, file] : *qm) {
      if (!first) t += ", ";
      first = false;
      t += "{\"rid\": ";
      append_json_string(t, rid, false);
      t += ", \"filename\": ";
      append_json_string(t, file.filename, false);
      t += ", \"url\": ";
      append_json_string(t, media_url(id, rid, bank), false);
      t += '}';
    }
    t += ']';
  }
  append_row_json(out, row, extras);
  return rendered;
}

}  // namespace

// ---- module helpers --------------------------------------------------------

const db::Value* row_column(const db::Row& row, std::string_view name) {
  // The scan runs to the end so that the last column of a repeated name wins: for columns id, x,
  // id it gives the third. The pointer refers into the row and must not outlive it; a missing name
  // gives nullptr.
  const db::Value* found = nullptr;
  const auto& names = row.names();
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) found = &row.at(i);
  return found;
}

const std::string* row_column_text(const db::Row& row, std::string_view name) {
  const db::Value* v = row_column(row, name);
  // A missing column and a column that holds no text both give nullptr, so callers cannot tell
  // these two cases apart.
  return v ? v->text_ptr() : nullptr;
}

// For columns a, b, a with extras b and c this writes a with the value of its last column, b with
// the text of the extra, then c at the end. Extras hold finished JSON text that goes in unquoted.
// Their names must differ from one another, because a repeated one would be written twice.
void append_row_json(std::string& out, const db::Row& row, const std::vector<RowExtra>& extras) {
  std::vector<bool> written(extras.size(), false);
  out += '{';
  bool first = true;
  auto key = [&](std::string_view name) {
    if (!first) out += ", ";
    first = false;
    append_json_string(out, name, false);
    out += ": ";
  };
  const auto& names = row.names();
  for (size_t i = 0; i < names.size(); ++i) {
    bool seen = false;
    // A name seen earlier in the row has been written already, with its last value, so later
    // columns of that name are passed over.
    for (size_t k = 0; k < i && !seen; ++k) seen = names[k] == names[i];
    if (seen) continue;
    key(names[i]);
    size_t extra = extras.size();
    for (size_t e = 0; e < extras.size(); ++e)
      if (extras[e].name == names[i]) extra = e;
    if (extra < extras.size()) {
      out += extras[extra].text;
      written[extra] = true;
    } else {
      // The result cannot be null here, as the name was taken from this very row.
      row_column(row, names[i])->append_json(out, false);
    }
  }
  for (size_t e = 0; e < extras.size(); ++e) {
    if (written[e]) continue;
    key(extras[e].name);
    out += extras[e].text;
  }
  out += '}';
}

// The Chinese name must match exactly after stripping, the key matches in any letter case: "
// Choice " gives 选择题. A type unknown to the table is returned stripped but otherwise as stored,
// and a missing or empty one gives 未知.
std::string display_question_type(const std::optional<std::string>& type_name) {
  if (!type_name || type_name->empty()) return "未知";
  std::string t = unicode::strip(*type_name);
  for (const auto& [key, cn] : type_table())
    if (t == cn) return t;
  std::string low = unicode::lower(t);
  for (const auto& [key, cn] : type_table())
    if (low == key) return cn;
  return t;
}

// Applies the list's preview rule to a question held as Json. The pointer into q avoids copying
// the text; a content_html that is not text counts as absent.
std::string make_preview_text(const Json& q) {
  auto html_it = q.find("content_html");
  const std::string* html =
      html_it != q.end() && html_it->is_string() ? &html_it->get_ref<const std::string&>() : nullptr;
  return preview_text_of(html, text_or_empty(q, "content_opc"));
}

// Encodes byte by byte, keeping just letters, digits and "_.-~". Separators are encoded too, as
// the path becomes a query value: "D:/题.lqbx" gives "D%3A%2F%E9%A2%98.lqbx". Reading the bytes as
// unsigned keeps both hex indexes within 0 to 15 for text outside ASCII.
std::string quote_db_path(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The link names its bank, so it still leads to the right picture after another bank has become
// the active one.
std::string media_url(const std::string& question_id, const std::string& rid, const std::string& db_path) {
  return "/api/questions/" + question_id + "/media/" + rid + "?db_path=" + quote_db_path(db_path);
}

std::string media_content_type(std::string_view filename) {
  static const std::map<std::string, std::string> types = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"bmp", "image/bmp"},   {"svg", "image/svg+xml"}, {"webp", "image/webp"}, {"tiff", "image/tiff"},
      {"tif", "image/tiff"},  {"ico", "image/x-icon"},
  };
  // The part after the last dot decides, in any letter case: "a.b.PNG" is image/png. No dot, a dot
  // at the end or an unknown suffix gives the general binary type.
  size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto it = types.find(str::to_lower_ascii(filename.substr(dot + 1)));
  return it == types.end() ? "application/octet-stream" : it->second;
}

bool is_bank_path(std::string_view path) {
  std::string name = fs::path(std::string(path)).filename().string();
  // The length test keeps the subtraction from wrapping round and refuses a file named just
  // ".lqbx", which has no name before its suffix.
  return name.size() > 5 && str::to_lower_ascii(name.substr(name.size() - 5)) == ".lqbx";
}

// ---- bank choice -----------------------------------------------------------

std::optional<std::string> QuestionRoutes::read_bank(const RouteArgs& args, std::string_view no_bank_code,
                                                     std::string_view no_bank_message, int no_bank_status) {
  // When this returns no value, the request has been answered already, either with the caller's
  // own code for a missing bank or by refuse_bank. Callers must then return without sending
  // anything.
  auto bank = resolve_db_param(args);
  if (!bank || bank->empty()) {
    send_error(no_bank_code, no_bank_message, no_bank_status);
    return std::nullopt;
  }
  if (refuse_bank(*bank, BankUse::read)) return std::nullopt;
  return bank;
}

std::optional<std::string> QuestionRoutes::body_bank(const Json& body) {
  // A db_path that is absent, null or "" falls back to the active bank. Any other value must be
  // text: 5 throws ValueError instead of silently working on the active bank.
  if (body.is_object()) {
    auto it = body.find("db_path");
    if (it != body.end() && value::truthy(*it)) {
      if (!it->is_string()) throw ValueError("db_path 必须是文本");
      return it->get<std::string>();
    }
  }
  auto active = get_active_db();
  if (active && !active->empty()) return active;
  return std::nullopt;
}

// ---- list and filters ------------------------------------------------------

void QuestionRoutes::question_list(const RouteArgs& args) {
  int64_t page = int_param(args.text("page", "1"), "page");
  int64_t page_size = int_param(args.text("page_size", "20"), "page_size");
  // Larger sizes are cut to 100 rather than refused, and the answer reports the size used: a
  // request for 500 gets page_size 100.
  if (page_size > 100) page_size = 100;
  // A negative size would list every row of the bank in one answer, with a
  // rendering per row; a page far beyond the last cannot be offset safely.
  if (page_size < 0) throw ValueError("page_size 不能为负数");
  // Tests by division whether (page - 1) * page_size fits, since the product itself could
  // overflow. With a size of 100, page - 1 may be at most 92233720368547758. The test for a size
  // above 0 comes first to prevent a division by zero.
  if (page > 1 && page_size > 0 && page - 1 > std::numeric_limits<int64_t>::max() / page_size)
    throw ValueError("page 超出范围");
  // Both parameter names are accepted; "type" wins when it is not empty.
  std::string type_filter = args.text("type");
  if (type_filter.empty()) type_filter = args.text("question_type");
  auto bank = read_bank(args, "DATABASE_ERROR", "未指定活动题库", 400);
  if (!bank) return;

  db::ListQuestionsArgs a;
  // A page below 1 lists the first page (a negative offset counts as none);
  // passing 1 keeps the store's offset arithmetic clear of overflow.
  a.page = page < 1 ? 1 : page;
  a.page_size = page_size;
  a.keyword = args.text("keyword");
  a.question_type = type_filter;
  a.difficulty = args.text("difficulty");
  a.knowledge_point_id = args.text("knowledge_point_id");
  a.sort_by = args.text("sort_by", "created_at");
  a.sort_order = args.text("sort_order", "DESC");
  // One handle for the whole page: count, page rows and image names.
  db::Bank handle(*bank, db::Bank::Open::read);
  // A page asked for again while the bank is unchanged is answered with the
  // text made the last time.
  const std::string key = page_key(*bank, handle.conn().content_stamp(), a, page, page_size);
  if (auto hit = page_memo().find(key)) {
    send_success_text(*hit);
    return;
  }
  // The key above holds the stamp from before this read. Taking the stamp afterwards could file
  // old rows under a newer state of the bank if a change landed in between.
  db::QuestionPage rows = db::list_questions_page(handle, a);

  std::vector<std::string> ids;
  for (const auto& row : rows.rows) {
    const std::string* id = column_text(row, "id");
    if (id && !id->empty()) ids.push_back(*id);
  }
  // One read of the page's image names instead of one per question (the
  // page links to the images, so their bytes are not read); a failure counts
  // as no stored images for every item.
  std::map<std::string, db::QuestionMedia> media;
  bool whole = true;  // nothing failed: the text may be kept
  try {
    media = db::get_questions_media_names(handle, ids);
  } catch (const std::exception&) {
    media.clear();
    whole = false;
  }

  // The answer is written straight from the rows: the page is asked for many
  // times a second and its rows hold every stem's Word markup.
  std::string data = "{\"total\": " + std::to_string(rows.total) + ", \"page\": " + std::to_string(page) +
                     ", \"page_size\": " + std::to_string(page_size) + ", \"items\": [";
  // Estimates the final size to save repeated growth of a large string: twice the stored text, for
  // the columns and their rendered form, plus 1024 bytes a row. Twenty rows with 50000 bytes of
  // text reserve 120480 bytes beyond the opening. A wrong guess costs time, not correctness.
  size_t guess = 0;
  for (const auto& row : rows.rows)
    for (size_t i = 0; i < row.size(); ++i)
      if (const std::string* t = row.at(i).text_ptr()) guess += t->size();
  data.reserve(data.size() + guess * 2 + rows.rows.size() * 1024);
  bool first = true;
  for (const auto& row : rows.rows) {
    if (!first) data += ", ";
    first = false;
    // The call must stand to the left of &&. With whole first, the first stem that fails to render
    // would stop the remaining items from being written.
    whole = append_list_item(data, row, media, *bank) && whole;
  }
  data += "]}";
  // Sent before it is stored, because put takes the text by move. A page with a failure in it is
  // sent but not kept, so a passing fault does not stay in the answers.
  send_success_text(data);
  if (whole) page_memo().put(key, std::move(data));
}

void QuestionRoutes::question_types(const RouteArgs& args) {
  auto bank = read_bank(args, "DATABASE_ERROR", "未指定活动题库", 400);
  if (!bank) return;
  Json out = Json::array();
  db::Bank handle(*bank, db::Bank::Open::read);
  // The value is the spelling stored in the bank and the display is its shown name. Two values may
  // share a display: "choice" and "选择题" are separate entries that both show 选择题.
  for (const auto& t : db::get_distinct_question_types(handle))
    out.push_back(Json{{"value", t}, {"display", display_question_type(t)}});
  send_success(std::move(out));
}

void QuestionRoutes::question_difficulties(const RouteArgs& args) {
  auto bank = read_bank(args, "DATABASE_ERROR", "未指定活动题库", 400);
  if (!bank) return;
  Json out = Json::array();
  db::Bank handle(*bank, db::Bank::Open::read);
  for (const auto& d : db::get_distinct_difficulties(handle)) out.push_back(d);
  send_success(std::move(out));
}

void QuestionRoutes::question_count(const RouteArgs& args) {
  auto bank = read_bank(args, "INVALID_PARAMETER", "需要指定 db_path 参数", 400);
  if (!bank) return;
  // Stays without a value when no knowledge_id is given, so that "no such filter" is passed on as
  // distinct from an empty list.
  std::optional<std::vector<std::string>> kps;
  std::string kid = args.text("knowledge_id");
  if (!kid.empty()) kps = std::vector<std::string>{kid};
  db::Bank handle(*bank, db::Bank::Open::read);
  int64_t n = db::count_questions_by_criteria(handle, kps, args.text("chapter_id"), args.text("question_type"),
                                              args.text("difficulty"));
  send_success(Json{{"count", n}});
}

// ---- detail and images -----------------------------------------------------

void QuestionRoutes::question_detail(const RouteArgs& args) {
  auto bank = read_bank(args, "DATABASE_ERROR", "未指定活动题库", 400);
  if (!bank) return;
  std::string id = args.text("id");
  db::Bank handle(*bank, db::Bank::Open::read);
  auto q = db::get_question(handle, id);
  if (!q) return send_error("QUESTION_NOT_FOUND", "题目不存在: " + id);
  Json kp_ids = parse_json_column(*q, "knowledge_point_ids", true);
  Json tags = parse_json_column(*q, "custom_tags", false);
  Json kps = Json::array();
  if (!kp_ids.empty()) kps = db::get_knowledge_point_details_batch(handle, id_list(kp_ids));
  Json meta = db::get_bank_meta(handle);

  // A copy, as the loops below overwrite and add members while the stored row is still read for
  // its question type.
  Json out = *q;
  for (auto [text_key, opc_key] : {std::pair{"content_html", "content_opc"}, std::pair{"answer", "answer_opc"},
                                   std::pair{"analysis", "analysis_opc"}}) {
    std::string frag = text_or_empty(out, opc_key);
    std::string text = text_or_empty(out, text_key);
    // The text is rebuilt from the fragment when it is empty or holds Word markup; proper text is
    // left as stored. This affects the answer alone, nothing is written back to the bank.
    if (!frag.empty() && (text.empty() || wml_tag_re().contains(text)))
      out[text_key] = opc::extract_opc_text(frag);
  }
  db::QuestionMedia media;
  // Pictures that cannot be read count as none, so the question's text is still delivered.
  try {
    media = db::get_question_media(handle, id);
  } catch (const std::exception&) {
    media.clear();
  }
  opc::RidSet rids;
  for (const auto& [rid, f] : media) rids.insert(rid);
  // A section without a fragment gets no _mathml key at all, while one that failed to render gets
  // "". A failure in one section leaves the other two in place.
  for (auto [section, opc_key] : {std::pair{"content", "content_opc"}, std::pair{"answer", "answer_opc"},
                                  std::pair{"analysis", "analysis_opc"}}) {
    std::string frag = text_or_empty(out, opc_key);
    if (frag.empty()) continue;
    std::string key = std::string(section) + "_mathml";
    try {
      out[key] = opc::opc_content_to_html_with_mathml(frag, id, *bank, media.empty() ? nullptr : &rids);
    } catch (const std::exception& e) {
      log()->warn("[MathML] 转换 {}_opc 失败 (id={})\n{}", section, id, e.what());
      out[key] = "";
    }
  }
  // These replace the columns' raw JSON text with the parsed list and object, so the client
  // receives real arrays and maps.
  out["knowledge_point_ids"] = kp_ids;
  out["knowledge_points"] = kps;
  out["custom_tags"] = tags;
  out["bank_name"] = meta.contains("name") && meta["name"].is_string() ? meta["name"] : Json("");
  out["bank_description"] =
      meta.contains("description") && meta["description"].is_string() ? meta["description"] : Json("");
  out["question_type_display"] = display_question_type(text_or_empty(*q, "question_type"));
  if (!media.empty()) out["images"] = media_images(id, media, *bank);
  send_success(std::move(out));
}

namespace {

// The active basket's own copy of a question's picture (the basket keeps
// copies of the pictures of its items, so that its page and its paper need
// no source bank), or no value. The basket is only read, as it is: a missing
// one is not made here, and one not open is left without side files.
std::optional<db::MediaFile> basket_copy(const std::string& question_id, const std::string& rid,
                                         const std::string& bank) {
  try {
    const fs::path stl = db::DEFAULT_BASKET_PATH();
    std::error_code ec;
    // A missing file, or one that is not a basket store, gives no value quietly. A failure while
    // reading is logged and also gives no value, so question_media goes on to its own, more exact
    // error.
    if (!fs::is_regular_file(stl, ec) || db::check_store_file(stl, db::StoreKind::basket) != db::StoreFile::store)
      return std::nullopt;
    return db::read_basket_picture(stl, question_id, rid, bank);
  } catch (const std::exception& e) {
    log()->warn("读取试题篮图片副本失败 (question_id={}, rId={}): {}", question_id, rid, e.what());
    return std::nullopt;
  }
}

}  // namespace

void QuestionRoutes::question_media(const RouteArgs& args) {
  auto bank = resolve_db_param(args);
  if (!bank || bank->empty()) return send_error("DATABASE_ERROR", "未指定活动题库", 400);
  std::string id = args.text("id"), rid = args.text("rid");
  // Where the bank does not hold the picture (the bank gone or moved, the
  // question deleted, the picture replaced), the basket's copy answers the
  // same link: a basket moved to another computer shows its pictures.
  const bool there = check_bank_path(*bank, BankUse::read);
  db::QuestionMedia media;
  // Filled just when the bank is there. The use of *handle further down depends on the
  // BANK_NOT_FOUND return that stands before it.
  std::optional<db::Bank> handle;
  if (there) {
    try {
      handle.emplace(*bank, db::Bank::Open::read);
      media = db::get_question_media(*handle, id);
    } catch (const std::exception& e) {
      log()->error("获取题目图片媒体失败 db_path={} question_id={}\n{}", *bank, id, e.what());
      // A bank that is there but cannot be read is reported at once, without a try at the basket's
      // copy, so the fault is not hidden behind an older picture.
      return send_error("DATABASE_ERROR", "读取媒体数据失败", 500);
    }
  }
  auto it = media.find(rid);
  if (it != media.end()) return send_picture(it->second);
  if (auto copy = basket_copy(id, rid, *bank)) return send_picture(*copy);
  if (!there) return send_error("BANK_NOT_FOUND", "题库文件不存在: " + *bank, 404);
  // Tells a question that does not exist from one that has no pictures, since both give an empty
  // map.
  if (media.empty()) {
    if (!db::get_question(*handle, id)) {
      log()->warn("题目不存在: id={} db_path={}", id, *bank);
      return send_error("QUESTION_NOT_FOUND", "题目不存在: " + id);
    }
    log()->warn("题目 {} 的 question_media 表无记录 (db_path={}, rId={})", id, *bank, rid);
    return send_error("MEDIA_NOT_FOUND", "题目无图片数据: " + id);
  }
  // Names at most ten of the ids that do exist, so a question with forty pictures does not produce
  // an endless message.
  std::vector<std::string> avail;
  for (const auto& [r, f] : media) {
    if (avail.size() == 10) break;
    avail.push_back(r);
  }
  std::string list = str::join(avail, ", ");
  log()->warn("图片 {} 不存在于题目 {} 的媒体中 (db_path={}, 可用: {})", rid, id, *bank, list);
  return send_error("NOT_FOUND", "图片不存在: " + rid + " (可用: " + list + ")");
}

void QuestionRoutes::send_picture(const db::MediaFile& picture) {
  const std::string ctype = media_content_type(picture.filename);
  ResponseWriter& res = response();
  // The calls must keep this order: status line, headers, end of headers, body. The length is that
  // of the picture's bytes and has to be announced before them.
  res.start(200);  // the CORS headers follow the status line
  res.header("Content-Type", ctype);
  res.header("Content-Length", std::to_string(picture.data.size()));
  res.header("Cache-Control", "max-age=3600");
  // Images come from imported documents: the browser must neither guess
  // another type nor run script inside an SVG at the API's origin.
  res.header("X-Content-Type-Options", "nosniff");
  if (ctype == "image/svg+xml") res.header("Content-Security-Policy", "sandbox");
  res.end_headers();
  res.body(picture.data);
}

// ---- create, edit, delete --------------------------------------------------

std::vector<std::string> QuestionRoutes::resolve_knowledge_text(db::Bank& bank,
                                                                 const std::string& knowledge_text) {
  // Matching is a best effort: blank text or a knowledge tree that cannot be read gives an empty
  // list, not an error. question_create then stores no points, and question_edit leaves the
  // existing ones alone.
  if (unicode::strip(knowledge_text).empty()) return {};
  Json name_map;
  try {
    name_map = db::build_kp_name_map(db::get_knowledge_tree(bank));
  } catch (const std::exception&) {
    return {};
  }
  return match_knowledge_names(name_map, knowledge_text);
}

void QuestionRoutes::question_create(const RouteArgs&) {
  Json body = read_body();
  if (!body.is_object()) throw ValueError("请求体必须是 JSON 对象");
  auto bank = body_bank(body);
  if (!bank) return send_error("INVALID_PARAMETER", "缺少 db_path 参数");
  // Looks at the text through a view, without copying it. This has to come before the move below,
  // which empties the member, and it also guarantees that the member is text when get_ref is
  // called.
  if (body_text_view(body, "content_opc").empty())
    return send_error("INVALID_PARAMETER", "缺少 content_opc（题目 OPC 内容）");
  if (refuse_bank(*bank, BankUse::create)) return;

  db::NewQuestion nq;
  // Taken out of the body, not copied: a question of many megabytes (its
  // pictures inline) is held once.
  nq.content_opc = std::move(body["content_opc"].get_ref<std::string&>());
  // Refers into nq, so it must not be used once nq is reset after the question has been stored.
  const std::string& content_opc = *nq.content_opc;
  nq.content_html = body_text(body, "content_html");
  nq.answer = body_text(body, "answer");
  nq.answer_opc = body_text(body, "answer_opc");
  nq.analysis = body_text(body, "analysis");
  nq.analysis_opc = body_text(body, "analysis_opc");
  nq.question_type = body_text(body, "question_type");
  nq.difficulty = body_text(body, "difficulty");
  // The types of these members are checked before the bank is opened, so a malformed request does
  // not leave a newly made bank behind.
  Json kp = body.value("knowledge_point_ids", Json());
  if (!kp.is_null() && !kp.is_array()) throw ValueError("knowledge_point_ids 必须是数组");
  Json tags = body.value("custom_tags", Json());
  if (!tags.is_null() && !tags.is_object()) throw ValueError("custom_tags 必须是对象");
  auto ktext = body_text(body, "knowledge_text");

  std::error_code ec;
  // Asked before the bank is opened, because the file may exist afterwards and the step that sets
  // up a new bank would be skipped.
  const bool missing = !fs::exists(fs::path(*bank), ec);
  db::Bank handle(*bank);
  if (missing) db::create_question_db(handle);
  // Given ids take precedence; knowledge_text is matched against the tree when the list is absent,
  // null or empty.
  if (kp.is_array() && !kp.empty()) {
    nq.knowledge_point_ids = id_list(kp);
  } else if (ktext && !ktext->empty()) {
    nq.knowledge_point_ids = resolve_knowledge_text(handle, *ktext);
  }
  if (!nq.content_html || nq.content_html->empty())
    nq.content_html = unicode::truncate(opc::extract_opc_text(content_opc), 500);
  nq.custom_tags = tags;
  try {
    Json row = db::add_question(handle, nq);
    nq = db::NewQuestion();  // the stored row holds it now
    send_success(std::move(row), "题目已创建");
  } catch (const std::exception& e) {
    // A duplicate is recognised by the database's message text. Other errors go on to the
    // dispatcher unchanged.
    if (str::contains(e.what(), "UNIQUE constraint failed"))
      return send_error("DUPLICATE_QUESTION", "题目已存在（内容重复）");
    throw;
  }
}

void QuestionRoutes::question_edit(const RouteArgs& args) {
  std::string id = args.text("id");
  Json body = read_body();
  if (!body.is_object()) throw ValueError("请求体必须是 JSON 对象");
  auto bank = body_bank(body);
  if (!bank) return send_error("INVALID_PARAMETER", "缺少 db_path 参数");
  // Members outside this list are ignored. A body with nothing but unknown names thus ends at the
  // answer that there is nothing to update.
  static const char* editable[] = {"content_opc", "content_html", "answer",   "answer_opc",          "analysis",
                                   "analysis_opc", "question_type", "difficulty", "knowledge_point_ids", "custom_tags"};
  Json changes = Json::object();
  // Moving empties just the editable members of the body; knowledge_text is not one of them and
  // can still be read below. The bank has been taken from the body before this loop.
  for (auto it = body.begin(); it != body.end(); ++it)
    for (const char* f : editable)
      if (it.key() == f) changes[it.key()] = std::move(it.value());  // taken, not copied
  check_edit_field_types(changes);
  std::string ktext = unicode::strip(body_text(body, "knowledge_text").value_or(""));
  if (refuse_bank(*bank, BankUse::write)) return;
  // Opened at its first use, as before: a request refused below opens nothing.
  std::optional<db::Bank> handle;
  auto bank_handle = [&]() -> db::Bank& { return handle ? *handle : handle.emplace(*bank, db::Bank::Open::existing); };
  // An explicit knowledge_point_ids wins, even when it is null. Text that matches no point leaves
  // the question's points as they are instead of clearing them.
  if (!ktext.empty() && !changes.contains("knowledge_point_ids")) {
    auto ids = resolve_knowledge_text(bank_handle(), ktext);
    if (!ids.empty()) changes["knowledge_point_ids"] = ids;
  }
  // A new stem without its own content_html gets fresh text, cut to 500 characters. Otherwise the
  // list, which prefers content_html, would go on previewing the old stem. When no text can be
  // extracted, the stored one stays.
  if (changes.contains("content_opc") && !changes.contains("content_html")) {
    std::string text = unicode::truncate(opc::extract_opc_text(text_or_empty(changes, "content_opc")), 500);
    if (!text.empty()) changes["content_html"] = text;
  }
  if (changes.empty()) return send_error("INVALID_PARAMETER", "没有需要更新的字段");
  std::optional<Json> row;
  try {
    row = db::update_question(bank_handle(), id, changes);
  } catch (const IntegrityError& e) {
    // The new stem is another question's: the same answer as create gives.
    if (str::contains(e.what(), "UNIQUE constraint failed"))
      return send_error("DUPLICATE_QUESTION", "题目已存在（内容重复）");
    throw;
  }
  if (!row) return send_error("QUESTION_NOT_FOUND", "题目不存在: " + id);
  send_success(std::move(*row), "题目已更新");
}

void QuestionRoutes::question_delete(const RouteArgs& args) {
  std::string id = args.text("id");
  // Deletes in the active bank; unlike the batch delete this route reads no db_path.
  auto bank = get_active_db();
  if (!bank || bank->empty()) return send_error("DATABASE_ERROR", "未指定活动题库", 400);
  if (refuse_bank(*bank, BankUse::write)) return;
  db::Bank handle(*bank, db::Bank::Open::existing);
  if (!db::delete_question(handle, id)) return send_error("QUESTION_NOT_FOUND", "题目不存在或已删除: " + id);
  send_success(nullptr, "题目已删除");
}

void QuestionRoutes::question_batch_delete(const RouteArgs&) {
  Json body = read_body();
  if (!body.is_object()) throw ValueError("请求体必须是 JSON 对象");
  auto bank = body_bank(body);
  if (!bank) return send_error("INVALID_PARAMETER", "缺少 db_path 参数");
  Json ids = body.value("question_ids", Json::array());
  if (!ids.is_array() || ids.empty()) return send_error("INVALID_PARAMETER", "question_ids 必须是非空数组");
  if (refuse_bank(*bank, BankUse::write)) return;
  Json result;
  try {
    db::Bank handle(*bank, db::Bank::Open::existing);
    result = db::batch_delete_questions(handle, id_list(ids));
  } catch (const std::exception& e) {
    log()->error("批量删除失败\n{}", e.what());
    // send_storage_fault gets the first chance to answer, and its true result means that it did.
    // The general 500 is for what it does not recognise.
    if (send_storage_fault(e)) return;
    return send_error("DATABASE_ERROR", std::string("批量删除失败: ") + e.what(), 500);
  }
  // Put together first, since the next line moves the result away. A missing count reads as 0.
  std::string msg = "成功删除 " + std::to_string(result.value("deleted_count", int64_t{0})) + " 道题目";
  send_success(std::move(result), msg);
}

void QuestionRoutes::question_batch_edit(const RouteArgs&) {
  Json body = read_body();
  if (!body.is_object()) throw ValueError("请求体必须是 JSON 对象");
  auto bank = body_bank(body);
  if (!bank) return send_error("INVALID_PARAMETER", "缺少 db_path 参数");
  Json ids = body.value("question_ids", Json::array());
  if (!ids.is_array() || ids.empty()) return send_error("INVALID_PARAMETER", "question_ids 必须是非空数组");
  Json updates = body.value("updates", Json::object());
  if (!updates.is_object() || updates.empty())
    return send_error("INVALID_PARAMETER", "updates 必须是非空对象，至少包含一个要更新的字段");
  if (refuse_bank(*bank, BankUse::write)) return;
  Json result;
  try {
    db::Bank handle(*bank, db::Bank::Open::existing);
    result = db::batch_update_questions(handle, id_list(ids), updates);
  } catch (const ValueError&) {
    // Passed on so that the caller's mistake is not turned into the 500 below. This handler must
    // stand before the one for std::exception, which would otherwise catch it.
    throw;
  } catch (const std::exception& e) {
    // An unknown knowledge point is the request's fault (the dispatcher's 400).
    if (dynamic_cast<const IntegrityError*>(&e) && str::contains(e.what(), "FOREIGN KEY constraint failed")) throw;
    log()->error("批量编辑失败\n{}", e.what());
    if (send_storage_fault(e)) return;
    return send_error("DATABASE_ERROR", std::string("批量编辑失败: ") + e.what(), 500);
  }
  std::string msg = "成功更新 " + std::to_string(result.value("updated_count", int64_t{0})) + " 道题目";
  send_success(std::move(result), msg);
}

// ---- usage -----------------------------------------------------------------

void QuestionRoutes::question_usage(const RouteArgs& args) {
  std::string id = args.text("id");
  auto bank = get_active_db();
  if (!bank || bank->empty()) return send_error("DATABASE_ERROR", "未指定活动题库", 400);
  if (refuse_bank(*bank, BankUse::read)) return;
  db::Bank handle(*bank, db::Bank::Open::read);
  send_success(db::list_question_usage(handle, id));
}

void QuestionRoutes::usage_stats(const RouteArgs& args) {
  auto bank = read_bank(args, "INVALID_PARAMETER", "需要指定 db_path 参数", 400);
  if (!bank) return;
  std::string section = args.text("section");
  int64_t limit = int_param(args.text("limit", "10"), "limit");
  int64_t offset = int_param(args.text("offset", "0"), "offset");
  db::Bank handle(*bank, db::Bank::Open::read);
  // An empty section is passed as no value, not as a section named "".
  Json result = db::get_usage_stats(handle, section.empty() ? std::nullopt : std::optional<std::string>(section),
                                    limit, offset);
  // The display name is added in place to each item, and a result of another shape is sent as it
  // came.
  if (result.is_object() && result.contains("items") && result["items"].is_array())
    for (auto& item : result["items"])
      item["question_type_display"] = display_question_type(text_or_empty(item, "question_type"));
  send_success(std::move(result));
}

void QuestionRoutes::usage_export(const RouteArgs&) {
  Json body = read_body();
  if (!body.is_object()) throw ValueError("请求体必须是 JSON 对象");
  std::string target = unicode::strip(body_text(body, "target_path").value_or(""));
  if (target.empty()) return send_error("INVALID_PARAMETER", "缺少 target_path 参数");
  // Stricter than body_bank: a db_path that is not text throws even when it is 0 or false, and one
  // made of blanks falls back to the active bank.
  std::string given = unicode::strip(body_text(body, "db_path").value_or(""));
  std::optional<std::string> bank = given.empty() ? get_active_db() : std::optional<std::string>(given);
  if (!bank || bank->empty()) return send_error("NO_ACTIVE_BANK", "请先打开或注册题库");
  if (refuse_bank(*bank, BankUse::read)) return;
  // A CSV written over a bank, a basket or the configuration would destroy it.
  if (is_protected_path(fs::path(target))) return send_error("INVALID_PARAMETER", "不能写入该路径: " + target, 400);
  // A pipe or device there is refused at once, never waited on.
  platform::check_write_target(target);
  // The CSV is built in full before the target is touched, so a bank that cannot be read leaves an
  // existing file there unchanged.
  std::string csv;
  try {
    db::Bank handle(*bank, db::Bank::Open::read);
    csv = db::export_usage_csv(handle);
  } catch (const ValueError&) {
    throw;
  } catch (const std::exception& e) {
    if (send_storage_fault(e)) return;
    return send_error("INTERNAL_ERROR", std::string("导出失败: ") + e.what(), 500);
  }
  try {
    fs::path p(target);
    // Missing folders on the way to the target are created. A bare file name has no parent path
    // and skips this step.
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    // The three leading bytes are the UTF-8 byte order mark, by which spreadsheet programs
    // recognise the encoding; without it Chinese text may show garbled.
    platform::write_chosen_file(p, "\xEF\xBB\xBF" + csv);
  } catch (const ValueError&) {
    throw;
  } catch (const std::exception& e) {
    // The teacher's chosen file: a folder they may not write, a read-only
    // disk, a name the system does not take.
    if (auto f = user_path_fault(e)) return send_error(f->code, "导出失败: " + f->reason, f->status);
    if (send_storage_fault(e)) return;
    return send_error("INTERNAL_ERROR", std::string("导出失败: ") + e.what(), 500);
  }
  send_success(Json{{"path", fs::path(target).string()}}, "使用记录已导出");
}

void QuestionRoutes::usage_cleanup(const RouteArgs&) {
  Json body = read_body();
  if (!body.is_object()) throw ValueError("请求体必须是 JSON 对象");
  auto bank = body_bank(body);
  if (!bank) return send_error("INVALID_PARAMETER", "需要指定 db_path 参数");
  if (refuse_bank(*bank, BankUse::write)) return;
  // An absent or null before_date is passed on as no value, and a number such as 20240101 is
  // accepted as its text. Its format is not checked here.
  std::optional<std::string> before = opt_text_of(body, "before_date");
  db::Bank handle(*bank, db::Bank::Open::existing);
  int64_t n = db::cleanup_usage_records(handle, before);
  send_success(Json{{"deleted_count", n}}, "已清理 " + std::to_string(n) + " 条使用记录");
}

// ---- registry --------------------------------------------------------------


}  // namespace larkspan::server::routes
