// Word's automatic numbering: the numbers and letters a list draws in front
// of its paragraphs, which the document's text does not hold.
//
// A paragraph is in a list through w:numPr in its own properties or through
// its paragraph style (and the styles that style is based on); numId 0 takes
// it out of the list its style names. The numbering part (w:numbering) maps
// the numId to a w:num, which names its w:abstractNum (or reaches one
// through a numbering style) and may override the start or the whole
// definition of single levels. Each level says how its counter is written
// (w:numFmt: decimal, Chinese counting, full-width, enclosed, letters, Roman
// numerals, ...), the label's text (w:lvlText, "%1．" standing for the
// counter of level 1), its start (w:start, 0 when absent), what follows the
// label (w:suff: a tab unless it says otherwise) and which higher level
// restarts it (w:lvlRestart; by default any higher one).
//
// Counting follows Word: paragraphs are counted in document order, table
// cells and content controls included; lists whose w:num overrides nothing
// continue one another when they share their abstract definition, a w:num
// with a level override counts on its own; using a level restarts the
// deeper levels that restart after it.
//
// write_list_labels writes each drawn label into the paragraph itself, as
// the first run, and takes the paragraph out of its list, so that the
// paragraph's text (and every fragment made of it) says what the document
// shows, and a fragment placed in another document draws no number of that
// document's lists. The elements must belong to trees that may be edited
// (nodes are added, and w:numPr elements removed).
//
// A ListNumbering holds copies of what it read; it does not keep the parts'
// trees. Reading and labelling are single-threaded; a built ListNumbering
// may be read from any thread.
#pragma once

#include <libxml/tree.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace larkspan::opc {

class ListNumbering {
 public:
  ListNumbering() = default;
  // Reads the numbering part's root (w:numbering) and the styles part's
  // root (w:styles); either may be null. Unknown or malformed entries are
  // skipped; nothing throws.
  static ListNumbering from_parts(const xmlNode* numbering_root, const xmlNode* styles_root);

  // No list definitions at all: no paragraph can be numbered.
  bool empty() const { return nums_.empty(); }

  // One level of a list definition.
  struct Level {
    int start = 0;
    std::string format = "decimal";  // w:numFmt
    std::string text;                // w:lvlText
    std::string suffix = "tab";      // w:suff: tab, space or nothing
    std::optional<int> restart;      // w:lvlRestart
    bool legal = false;              // w:isLgl
    std::string style;               // w:pStyle linked to the level
    std::string font;                // the label's font (w:rPr/w:rFonts)
  };

 private:
  friend class ListLabeller;
  struct Abstract {
    std::array<std::optional<Level>, 9> levels;
    std::string num_style_link;
  };
  struct Num {
    std::string abstract_id;
    std::array<std::optional<int>, 9> start_override;
    std::array<std::optional<Level>, 9> level_override;
    bool overrides = false;
  };
  struct Style {
    std::optional<std::string> num_id;
    std::optional<int> ilvl;
    std::string based_on;
  };
  std::map<std::string, Abstract> abstracts_;
  std::map<std::string, Num> nums_;
  std::map<std::string, Style> styles_;
  std::string default_paragraph_style_;
};

// Writes the labels of every numbered paragraph in and under the given body
// elements (see above); returns how many paragraphs were taken out of a list.
// Paragraphs of the second branch of an mc:AlternateContent (the copy kept
// for older readers) are neither counted nor changed.
size_t write_list_labels(const std::vector<xmlNode*>& body_children, const ListNumbering& numbering);

// The counter `value` written as the level format `format` draws it
// ("chineseCounting" 11 -> "十一", "decimalFullWidth" 3 -> "３",
// "decimalEnclosedCircle" 2 -> "②", "upperLetter" 27 -> "AA"). A format
// this reader does not know, and a value it cannot write, give the decimal
// form; "none" gives "".
std::string format_list_counter(int value, std::string_view format);

}  // namespace larkspan::opc
