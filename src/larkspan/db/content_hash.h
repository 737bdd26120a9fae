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
// The fragment is scanned as text, never parsed: any input gives a hash.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace larkspan::db {

// Both forms of one fragment's hash; `flat` is set only where the first
// form differs from the current one (the fragment holds positioned text).
struct ContentHashForms {
  std::string current;
  std::optional<std::string> flat;
};
ContentHashForms content_hash_forms(std::string_view content_opc);

namespace detail {
// The hash of the first form alone.
std::string flat_content_hash(std::string_view content_opc);
}  // namespace detail

}  // namespace larkspan::db
