// Display HTML of one stored content fragment (a question's content, answer or
// analysis): run text with its character formatting as inline HTML, paragraph
// alignment as a div, Office Math as MathML (omml.h), images and tables
// (html_media.h). Blocks are joined with "\n"; an empty or unusable fragment
// gives "".
//
// The fragment is read as text, never parsed as XML, so malformed, partial or
// namespace-less markup never makes rendering fail: what is not recognised is
// left out. Elements are matched by name with their nesting respected (a
// paragraph inside a text box does not end the paragraph around it) and a
// self-closing element (<w:p/>, <w:t/>, <m:oMath/>) is empty. Invalid UTF-8 is
// repaired to U+FFFD first. No state; any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::opc {

using RidSet = std::set<std::string>;
using TextMap = std::map<std::string, std::string>;

// The version of the rules that turn stored content into display HTML and
// MathML. Whatever keeps rendered HTML between calls keys it by this number,
// so content stored before a change of the rules is drawn by the new ones
// without a re-import. Raise it whenever the output for the same input changes.
inline constexpr int kRendererVersion = 5;

// Renders one fragment. `question_id` and `db_path` make image links to the
// media route; without a question id, `rels_map` (relationship id -> target
// such as "media/image1.png") and `media_map` (file name -> Base64 text) make
// data URIs. `available_rids` null means every image may be shown; an empty
// set means none may. The maps are only read during the call.
std::string opc_content_to_html_with_mathml(std::optional<std::string_view> opc_content,
                                            std::string_view question_id = "",
                                            std::string_view db_path = "",
                                            const RidSet* available_rids = nullptr,
                                            const TextMap* rels_map = nullptr,
                                            const TextMap* media_map = nullptr);

// ---- rendering steps shared with html_media ---------------------------------

// The arguments of the current rendering call, seen by every step.
struct RenderContext {
  std::string_view question_id;
  std::string_view db_path;
  const RidSet* available_rids = nullptr;
  const TextMap* rels_map = nullptr;
  const TextMap* media_map = nullptr;
  int textbox_depth = 0;  // text boxes nested around the current segment
};

namespace detail {

// One paragraph, one table cell or a whole fragment without blocks.
std::string process_segment(const RenderContext& ctx, std::string_view segment);
// The runs found in a stretch of fragment text.
std::string opc_runs_to_html(std::string_view xml_str);
// & < > " ' escaped (the quote as &quot;, the apostrophe as &#x27;).
std::string escape_html(std::string_view text);

}  // namespace detail

// ---- scanning helpers ---------------------------------------------------------

// One element found in the text: [start, end) is the whole element,
// [inner_start, inner_end) its content (empty for a self-closing tag).
struct ElementSpan {
  size_t start = 0;
  size_t inner_start = 0;
  size_t inner_end = 0;
  size_t end = 0;
};

// Finds the elements of one qualified name ("w:p") in a text, left to right.
// A start tag is "<" + name followed by a character that is no word
// character, up to the first ">"; the element ends at the close tag that
// balances it, or, when the text never balances it, at the first close tag
// after it; a start tag without any close tag after it is no element. The
// text must outlive the scanner.
class ElementScanner {
 public:
  ElementScanner(std::string_view text, std::string_view name);
  // The first element whose start tag begins at or after `pos`.
  std::optional<ElementSpan> next(size_t pos) const;
  // All elements, non-overlapping, left to right.
  std::vector<ElementSpan> all() const;
  std::string_view text() const { return text_; }

 private:
  struct Start {
    size_t pos;
    size_t tag_end;  // index of the closing '>'
    bool self_closing;
    long partner;  // index into closes_, -1 when unbalanced
  };
  std::string_view text_;
  size_t close_len_;
  std::vector<Start> starts_;
  std::vector<size_t> closes_;
  mutable std::optional<ElementSpan> cache_;
  mutable size_t cache_from_ = 0;
  mutable bool cache_valid_ = false;
};

namespace detail {

// True when "<" + name occurs followed by a character that is no word character.
bool has_start_tag(std::string_view text, std::string_view name);

// Integer text of a run of Unicode decimal digits, leading zeros removed
// ("0" for all zeros); "" when the text holds anything else.
std::string digits_to_ascii(std::string_view digits);

}  // namespace detail

}  // namespace larkspan::opc
