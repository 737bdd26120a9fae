// Element descriptors: every body element of a Word document reduced to its
// plain text and two flags, the input of all pattern matching of the question
// splitter, and the one question-number pattern.
//
// The question splitter's class (QuestionSplitter) calls these free functions
// for its descriptor building and table summary; they live here so that the
// package reader's plain-text extraction can use them without the splitter.
//
// A descriptor keeps the element itself (`elem`) unserialised: the pointer is
// owned by the XmlDocument the element came from, which must outlive the
// descriptor. All functions are pure and thread-safe.
#pragma once

#include <libxml/tree.h>

#include <string>
#include <vector>

#include "larkspan/common/regex.h"

namespace larkspan::opc {

struct ElementDescriptor {
  int index = 0;           // position of the element in the list handed in
  xmlNode* elem = nullptr; // the element itself, not owned
  std::string text;        // plain text (see build_descriptors)
  bool is_table = false;   // local tag name is "tbl"
  bool has_image = false;  // has_image_element of the element
};

// The element's tag with the WordprocessingML Clark prefix removed: "p" for
// w:p; an element of another namespace keeps its whole Clark name
// ("{uri}local"), one without a namespace its bare name.
std::string local_tag(const xmlNode* elem);

namespace detail {

// One descriptor per element except w:sectPr, in input order. Text:
//   w:p   -> get_paragraph_text
//   w:tbl -> "[TABLE:" + table_summary + "]"
//   other -> get_paragraph_text, or "[" + local_tag + "]" when that is empty.
// `index` keeps the input position, so after a skipped w:sectPr list
// position and index differ.
std::vector<ElementDescriptor> build_descriptors(const std::vector<xmlNode*>& elements);

// "<rows>x<cols>": rows counts the direct w:tr children, cols the direct w:tc
// children of the first row (0 without rows). A 3-row 4-column table: "3x4".
std::string table_summary(const xmlNode* tbl_elem);

}  // namespace detail

// The question-number pattern, multi-line (^ also after each line break):
// groups 1..4 are Arabic numbers (1. 1． 1、 / (1) （1） / 第1题 1题 / 题1),
// 5 and 6 Chinese numerals (一、 十二． / (一) （十二）), 7 an Arabic number
// before a closing bracket (1) 1）); circled ①..⑫ match without a group.
// Compiled once; shared by all callers.
const Regex& RE_QUESTION_START();

}  // namespace larkspan::opc
