// The content hash of a fragment (db::compute_hash, declared in questions.h)
// and the form older files hold.
//
// The normal form is the fragment's w:t/m:t text, character references
// decoded, in NFKC, with the position of each piece of text kept: text set
// above or below the line (a run with w:vertAlign superscript or subscript,
// a superscript or subscript character that NFKC folds, the m:sup and m:sub
// of a formula's scripts and large operators, the m:lim of m:limUpp and
// m:limLow) and the numerator, denominator and radical degree of a formula.
// So x², x<sup>2</sup> and the formula x² hash alike, and differently from
// x₂ and x2. Text on the line carries no mark: a fragment without such text
// hashes exactly as in the first form, which read every character on the
// line (and so let x² and x₂ meet).
//
// The text is that of the readable markup (readable_markup.h): one branch of
// alternative content, the characters of w:sym and of symbol-font runs. A
// run raised or lowered by a distance (w:position) counts as above or below
// the line. The second form read neither: it differs from the current one
// only for fragments that hold such markup.
//
// The fragment is scanned as text, never parsed: any input gives a hash.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::db {

// The forms of one fragment's hash; `flat` is set only where the first
// form differs from the current one (the fragment holds positioned text),
// `previous` only where the second form does (the fragment holds raised or
// lowered runs, symbols or alternative content).
struct ContentHashForms {
  std::string current;
  std::optional<std::string> flat;
  std::optional<std::string> previous;

  // The earlier forms that differ from the current one, each once: what a
  // bank not yet brought up to date may hold for the same content.
  std::vector<std::string> earlier() const;
};
ContentHashForms content_hash_forms(std::string_view content_opc);

namespace detail {
// The hash of the first form alone.
std::string flat_content_hash(std::string_view content_opc);
}  // namespace detail

}  // namespace larkspan::db
