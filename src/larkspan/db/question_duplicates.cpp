/*
 * Looks for a bank question that repeats a given one, in two stages. A query by hash through
 * rows_of_hash picks the candidate rows, then marks rebuilt from each row's own fragments are
 * compared with the marks of the question being tested. Both sides go through formulas_of and
 * image_digests_of, so their lists line up entry by entry. Costly work comes late: formulas are
 * read only for candidates, and stored pictures only when the formulas agree. Nothing is written,
 * so an answer holds only for the state of the bank that was read.
 */
#include "larkspan/db/question_duplicates.h"

#include "larkspan/common/crypto.h"
#include "larkspan/db/content_hash.h"
#include "larkspan/db/hash_upgrade.h"
#include "larkspan/db/questions.h"
#include "larkspan/opc/content_marks.h"
#include "larkspan/opc/fragment_text.h"

namespace larkspan::db {

// Not an equivalence: an unknown picture matches whatever stands at its position. With digests {A,
// none} and {A, B} the answer is true, with {A} and {A, B} it is false, because the number of
// references must agree first.
bool ContentMarks::same_as(const ContentMarks& other) const {
  if (formulas != other.formulas) return false;
  if (image_digests.size() != other.image_digests.size()) return false;
  for (size_t i = 0; i < image_digests.size(); ++i)
    if (image_digests[i] && other.image_digests[i] && *image_digests[i] != *other.image_digests[i]) return false;
  return true;
}

// The order stem, answer, analysis is part of the value. When answer and analysis are empty the
// result equals compute_hash of the stem alone.
std::string question_text_hash(std::string_view stem_opc, std::string_view answer_opc,
                               std::string_view analysis_opc) {
  std::string source;
  source.reserve(stem_opc.size() + answer_opc.size() + analysis_opc.size());
  source.append(stem_opc).append(answer_opc).append(analysis_opc);
  return compute_hash(source);
}

namespace {

std::vector<std::string> formulas_of(std::string_view stem_opc, std::string_view answer_opc,
                                     std::string_view analysis_opc) {
  std::vector<std::string> out;
  for (std::string_view part : {stem_opc, answer_opc, analysis_opc}) {
    auto f = opc::formula_marks(part);
    out.insert(out.end(), std::make_move_iterator(f.begin()), std::make_move_iterator(f.end()));
  }
  return out;
}

std::vector<std::optional<std::string>> image_digests_of(std::string_view stem_opc, std::string_view answer_opc,
                                                         std::string_view analysis_opc, const ImageLookup& images) {
  std::vector<std::optional<std::string>> out;
  for (std::string_view part : {stem_opc, answer_opc, analysis_opc}) {
    // A cheap substring test that spares parts without pictures the extraction. Such a part adds
    // no entry.
    if (part.find("r:") == std::string_view::npos) continue;
    for (const std::string& rid : opc::extract_rids_from_opc(part)) {
      // Calling an empty std::function throws, so a missing lookup is turned into "unknown" here.
      std::optional<std::string> bytes = images ? images(rid) : std::nullopt;
      // An entry is added even when the bytes are unknown, otherwise later pictures would move up
      // and be compared with the wrong ones. Empty bytes count as unknown too, not as a picture
      // with a digest of its own.
      out.push_back(bytes && !bytes->empty() ? std::optional(sha256_hex(*bytes)) : std::nullopt);
    }
  }
  return out;
}

}  // namespace

ContentMarks content_marks(std::string_view stem_opc, std::string_view answer_opc, std::string_view analysis_opc,
                           const ImageLookup& images) {
  return {formulas_of(stem_opc, answer_opc, analysis_opc), image_digests_of(stem_opc, answer_opc, analysis_opc, images)};
}

bool hash_taken(Connection& conn, const std::string& hash) {
  return conn.query_one("SELECT 1 FROM questions WHERE hash = ?", {hash}).has_value();
}

namespace {

// The rows a question of hash `hash` (the current form of `source`) may
// meet: those holding `hash`; and while the bank's hashes are brought up to
// date, also those holding an earlier form of it, each row then taken only
// when its own content has `hash` now (its stem's hash, or that of its three
// fragments joined): a row not yet renewed may hold, as an earlier form,
// the hash another question has now. `columns` are selected after the
// hash; by rowid.
std::vector<Row> rows_of_hash(Connection& conn, const std::string& hash, std::string_view source,
                              const std::string& columns) {
  // Outside an upgrade, or without a source to work from, holding the hash is enough and the row's
  // content is not checked. Both queries put the hash at index 0 and the requested columns from
  // index 1.
  if (source.empty() || !detail::hash_upgrade_pending(conn))
    return conn.query("SELECT hash, " + columns + " FROM questions WHERE hash = ? ORDER BY rowid", {hash});
  std::vector<std::string> hashes{hash};
  const ContentHashForms forms = content_hash_forms(source);
  // Earlier forms are derived from `source`, so they are searched only if `source` really gives
  // `hash`; otherwise the search stays with the one hash.
  if (forms.current == hash)
    for (std::string& h : forms.earlier()) hashes.push_back(std::move(h));
  std::string marks;
  Params params;
  for (const std::string& h : hashes) {
    // One placeholder per hash, in step with `params`: three hashes give "?, ?, ?".
    marks += marks.empty() ? "?" : ", ?";
    params.push_back(h);
  }
  std::vector<Row> out;
  for (Row& r : conn.query("SELECT hash, " + columns + ", content_opc, answer_opc, analysis_opc FROM questions "
                           "WHERE hash IN (" + marks + ") ORDER BY rowid",
                           params)) {
    // The fragments are selected last and counted from the end, so the callers' indexes stay the
    // same whatever `columns` holds. For "id" the row has five values: hash 0, id 1, and the
    // fragments at 2 to 4, which is n - 3 to n - 1.
    const size_t n = r.size();
    auto text = [&](size_t i) { return r.at(i).is_null() ? std::string() : r.at(i).as_text(); };
    const std::string stem = text(n - 3);
    // A stored hash may cover the stem alone (update_question writes it so) or all three
    // fragments, so a row is dropped only when neither form gives `hash`.
    if (compute_hash(stem) != hash && question_text_hash(stem, text(n - 2), text(n - 1)) != hash) continue;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

bool hash_taken(Connection& conn, const std::string& hash, std::string_view source) {
  if (source.empty() || !detail::hash_upgrade_pending(conn)) return hash_taken(conn, hash);
  return !rows_of_hash(conn, hash, source, "id").empty();
}

// Passing no fragments leaves the source empty, so only rows holding `hash` itself are met, and
// the shortcut for identical text is never taken. The lambda returns a reference, so the marks are
// not copied.
std::optional<std::string> find_same_question(Connection& conn, const std::string& hash, const ContentMarks& marks) {
  return find_same_question(conn, hash, {}, [&]() -> const ContentMarks& { return marks; });
}

std::optional<std::string> find_same_question(Connection& conn, const std::string& hash,
                                              const QuestionFragments& fragments,
                                              const std::function<const ContentMarks&()>& probe) {
  std::string source;
  if (!(fragments.stem.empty() && fragments.answer.empty() && fragments.analysis.empty()))
    source.append(fragments.stem).append(fragments.answer).append(fragments.analysis);
  auto rows = rows_of_hash(conn, hash, source, "id, content_opc, answer_opc, analysis_opc");
  for (const auto& row : rows) {
    const std::string id = row.at(1).as_text();
    // Shifts past the hash and the id: text(1) is the stem in column 2, text(3) the analysis in
    // column 4. A NULL column reads as empty text.
    auto text = [&](size_t i) { return row.at(i + 1).is_null() ? std::string() : row.at(i + 1).as_text(); };
    ImageLookup stored = [&](const std::string& rid) -> std::optional<std::string> {
      auto m = conn.query_one("SELECT data FROM question_media WHERE question_id = ? AND rid = ?", {id, rid});
      if (!m || m->at(0).is_null()) return std::nullopt;
      return m->at(0).as_text();
    };
    // The formulas first: the pictures of a question are read only when its
    // formulas already agree.
    const std::string stem = text(1), answer = text(2), analysis = text(3);
    // A row with three empty fragments never counts as the same text; it would otherwise equal the
    // empty fragments passed by the overload that has only marks.
    const bool same_text = !(stem.empty() && answer.empty() && analysis.empty()) && stem == fragments.stem &&
                           answer == fragments.answer && analysis == fragments.analysis;
    // Called without a lookup, image_digests_of still gives one entry per reference, so an empty
    // list means there are no pictures, and the answer is found without calling `probe`.
    if (same_text && image_digests_of(stem, answer, analysis, {}).empty()) return id;  // nothing else to compare
    // Called again for each row that gets this far, so `probe` should keep its result; the
    // reference must stay valid until the row is done.
    const ContentMarks& marks = probe();
    ContentMarks row_marks{same_text ? marks.formulas : formulas_of(stem, answer, analysis), {}};
    if (row_marks.formulas != marks.formulas) continue;
    row_marks.image_digests = image_digests_of(stem, answer, analysis, stored);
    if (row_marks.same_as(marks)) return id;
  }
  return std::nullopt;
}

std::optional<std::string> find_same_text_question(Connection& conn, const std::string& hash,
                                                   const std::function<const ContentMarks&()>& probe,
                                                   std::string_view source) {
  auto rows = rows_of_hash(conn, hash, source, "id, content_opc, answer_opc, analysis_opc");
  for (const auto& row : rows) {
    auto text = [&](size_t i) { return row.at(i + 1).is_null() ? std::string() : row.at(i + 1).as_text(); };
    // `probe` is called inside the loop, so a hash that meets no row costs no formula reading.
    if (formulas_of(text(1), text(2), text(3)) == probe().formulas) return row.at(1).as_text();
  }
  return std::nullopt;
}

std::optional<std::string> find_same_stem(Connection& conn, const std::string& hash, std::string_view content_opc) {
  const auto formulas = opc::formula_marks(content_opc);
  // The stem serves both as the source of the hash and as the text compared; column 2 is the row's
  // own stem.
  for (const auto& row : rows_of_hash(conn, hash, content_opc, "id, content_opc"))
    if (opc::formula_marks(row.at(2).is_null() ? std::string() : row.at(2).as_text()) == formulas)
      return row.at(1).as_text();
  return std::nullopt;
}

}  // namespace larkspan::db
