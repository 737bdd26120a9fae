// What a question's content refers to outside itself, made whole for the
// paper.
//
// A stored fragment is a piece of some Word document: besides its pictures
// it may point at parts of that document which the bank does not keep, such
// as the footnotes and comments parts, a hyperlink's target, an embedded
// object's data or a chart. A paper that keeps such a reference names a
// part it does not have, and Word and LibreOffice refuse to open it. The
// copy placed into the paper therefore keeps every picture the paper holds
// (under the package's new ids, a linked picture as an embedded one) and
// takes each other reference out cleanly: the reference marks go, the text
// they stood at stays, and what was taken out is reported by kind.
#pragma once

#include <string>
#include <vector>

#include "larkspan/word_gen/etree.h"
#include "larkspan/word_gen/fragments.h"

namespace larkspan::word_gen::detail {

// Kinds of content a copy for the paper had to leave out.
struct LeftOut {
  bool footnote = false;
  bool endnote = false;
  bool comment = false;
  bool hyperlink = false;
  bool object = false;         // an embedded object's data (its picture stays when the paper has it)
  bool chart = false;          // a chart or a SmartArt drawing
  bool other = false;          // any other reference to a part the paper lacks

  bool any() const { return footnote || endnote || comment || hyperlink || object || chart || other; }
  LeftOut& operator|=(const LeftOut& o);
  // The kinds in a teacher's words, joined by "、" ("脚注、超链接").
  std::string names() const;
};

// The copy of a body element for the paper: references to pictures carry
// the new ids of `rid_mapping` (a picture the mapping lacks is left out, as
// its warning says), everything else the paper cannot hold is taken out and
// noted in `left_out`. Mostly one element; none when the element was only a
// mark (a comment's range at body level), its children when it gave way to
// them. Without any reference the copy is shallow (children shared with the
// source), as clone_and_remap_rids makes it.
std::vector<ElementPtr> copy_for_paper(const Element& elem, const RidMapping& rid_mapping, LeftOut& left_out);

// The paragraph a number or label goes into: the element itself when it is a
// paragraph, else the first paragraph of the content control or custom-XML
// block that it is (nested ones included); nullptr for a table or anything
// else. The element must be the caller's own (a deep copy), as the paragraph
// found is changed in place.
Element* first_paragraph_of_block(Element& elem);

}  // namespace larkspan::word_gen::detail
