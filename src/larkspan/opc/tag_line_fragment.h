// The value of an answer or analysis tag line as content: the line's own
// paragraph with the tag taken out of its runs, so that a formula, a picture
// or run formatting written after 【答案】 or 【解析】 on the same line stays with
// the answer or analysis (【解析】由 <formula> 与 <formula> 可得。).
//
// Pure and thread-safe; the element is only read (the work is done on a copy
// that is freed before returning).
#pragma once

#include <libxml/tree.h>

#include <string>

namespace larkspan::opc {

struct TagLineCut {
  // The value fragment: the paragraph without its first 【…】 tag and the
  // blanks after it, and, unless the text before the tag is kept, without
  // everything before the tag (text, formulas, pictures). Paragraph and run
  // properties stay. "" when nothing but blanks, tabs or breaks is left.
  std::string fragment;
  // True when the tag was found in the paragraph's own runs (not inside a
  // text box): only then does the fragment stand for the line.
  bool tag_found = false;
  // True when a formula or picture before the tag was taken out with it.
  bool dropped_media = false;
};

// `elem` must be a w:p whose w:t text holds the tag; for any other element,
// or when the tag is not found in its runs' text (a tag inside a text box),
// the fragment is "" and the caller falls back to the plain text value.
// `keep_before` keeps what stands before the tag (a sub-item number such as
// the (1) of "(1)【答案】A").
TagLineCut tag_line_value_fragment(const xmlNode* elem, bool keep_before);

}  // namespace larkspan::opc
