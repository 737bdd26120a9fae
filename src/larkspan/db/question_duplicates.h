// The duplicate test of imports: a question repeats another when the text
// hash of its stem, answer and analysis is the same (compute_hash over the
// three fragments joined, the value stored in `hash`) AND its formulas and
// pictures are the same too. The hash alone reads only the formula text
// (with what sits above or below the line) and the relationship ids, so
// "化简 x²" and "化简 (x)²" hash alike, and two documents may name different
// pictures rId5; the second comparison runs only on a hash match.
//
// Formulas are compared as opc::formula_marks gives them (without run
// properties). Pictures are compared by the SHA-256 of their bytes, position
// by position; where either side cannot find the bytes of a picture (no
// image was sent or stored for it), that position counts as the same, as the
// hash (which holds the relationship ids) already said.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/db/connection.h"

namespace larkspan::db {

// The bytes of the picture a relationship id names, or no value.
using ImageLookup = std::function<std::optional<std::string>(const std::string& rid)>;

// What the second comparison reads of one question.
struct ContentMarks {
  std::vector<std::string> formulas;                   // stem, answer, analysis in order
  std::vector<std::optional<std::string>> image_digests;  // per picture reference, in order

  // Same formulas, and the same pictures wherever both sides know them.
  bool same_as(const ContentMarks& other) const;
};

// The hash the imports store and test: compute_hash(stem + answer + analysis).
std::string question_text_hash(std::string_view stem_opc, std::string_view answer_opc,
                               std::string_view analysis_opc);

// The marks of one question; `images` may be empty (no picture known).
ContentMarks content_marks(std::string_view stem_opc, std::string_view answer_opc, std::string_view analysis_opc,
                           const ImageLookup& images);

// The id of a bank question whose hash is `hash` and whose marks are the
// same as `marks` (the first such, by rowid), or no value. One indexed
// lookup when no question has the hash. Reads only; errors propagate.
std::optional<std::string> find_same_question(Connection& conn, const std::string& hash, const ContentMarks& marks);
// The same for a question given by its fragments, its marks made by
// `probe` only when they are needed: a stored question whose three
// fragments are byte for byte these has the same formulas, so only its
// pictures (if any) are compared.
struct QuestionFragments {
  std::string_view stem, answer, analysis;
};
std::optional<std::string> find_same_question(Connection& conn, const std::string& hash,
                                              const QuestionFragments& fragments,
                                              const std::function<const ContentMarks&()>& probe);

// A bank question of the same text as these fragments: its hash is `hash`
// and its formulas are those `probe` gives, whatever its pictures (the first
// such, by rowid), or no value. What a re-import that asks for the pictures
// to be stored again updates.
// `source`: the three fragments joined, for a bank whose hashes are still
// being brought up to date (below).
std::optional<std::string> find_same_text_question(Connection& conn, const std::string& hash,
                                                   const std::function<const ContentMarks&()>& probe,
                                                   std::string_view source = {});

// The same test for a question given by its stem alone (the direct import):
// the stems' formulas are compared (its pictures only by the relationship
// ids that the hash holds).
std::optional<std::string> find_same_stem(Connection& conn, const std::string& hash, std::string_view content_opc);

// Whether any bank question has this hash (the cheap first test).
bool hash_taken(Connection& conn, const std::string& hash);

// While a bank's hashes are brought up to date in the background
// (hash_upgrade.h), a stored question may still carry an earlier form of its
// hash. The tests above then meet a row holding the question's hash or an
// earlier form of it only when that row's own content has the question's
// hash now (its stem's, or its three fragments' joined), so that a row not
// yet renewed is neither missed nor taken for another question. `source` is
// what `hash` was made of.
bool hash_taken(Connection& conn, const std::string& hash, std::string_view source);

}  // namespace larkspan::db
