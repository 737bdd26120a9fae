// Copies of a question's pictures, taken from its bank into a basket.
//
// A basket keeps its own copies of the pictures its questions name, so that a
// paper can be made (and the basket page drawn) where the source bank is not.
// Every place that fills a basket takes those copies through here: the add of
// a question by hand, the automatic selection, the restore of a snapshot or
// of an imported basket file, and the export of a basket file. So they agree
// on which items need pictures (those whose stem, answer or analysis names
// one, by opc::fragment_relationship_ids) and on what is taken (every picture
// the bank holds for the question, named or not, as the add always took).
//
// Banks are only ever read: a bank that is missing, is no bank or cannot be
// read gives nothing, and the failure is reported to the caller, never
// thrown, so that the basket itself is never held up by a picture.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "larkspan/common/json.h"
#include "larkspan/db/bank.h"
#include "larkspan/db/basket.h"

namespace larkspan::db {

// One picture as a basket stores it: the question it belongs to, the path
// key of its bank (norm_path_key; "" for a copy stored without a bank), its
// relationship id, file name and bytes.
struct BasketPicture {
  std::string question_id, source_db, rid, filename, data;
};

// The relationship ids of the pictures a basket item (a BasketItem map, or
// any map with content_opc, answer_opc and analysis_opc) names, each once,
// in the order they are first named.
std::vector<std::string> item_picture_ids(const Json& item);

// What is taken from the banks.
enum class PictureTake {
  // For each item naming a picture: every picture its bank holds for the
  // question. In a basket they replace that question's copies from that bank
  // (what a question newly added takes).
  all,
  // Only for an item that names a picture the basket holds no copy of (none
  // of its bank, none stored without a bank), and only the bank's pictures
  // the basket lacks under that question, bank and relationship id; what
  // the basket holds stays as it is.
  lacking,
};

// The bank of an item's source_db (as the item names it), opened for reading,
// or nullptr where the caller has none to give. Errors it throws are
// reported like any failure to read the bank.
using BankFor = std::function<Bank*(const std::string& source_db)>;

// What a bank could not give.
struct PictureFailure {
  std::string source_db;                  // as the items name the bank
  std::vector<std::string> question_ids;  // the questions it was read for
  std::string error;
};

struct SourcePictures {
  std::vector<BasketPicture> pictures;  // by bank, question and relationship id
  std::vector<PictureFailure> failures;
};

// The pictures the source banks of `items` give by `take`, `held` being what
// the basket holds already (read only with PictureTake::lacking). Without
// `bank_for`, or where it gives nullptr, a bank is opened for reading when
// a bank file is at the item's path; nothing else is opened or created.
SourcePictures source_pictures(const std::vector<Json>& items, const std::vector<BasketPicture>& held,
                               PictureTake take, const BankFor& bank_for = {});

// What a copy into a basket wrote.
struct CopiedPictures {
  struct Copied {
    std::string question_id, source_db;  // source_db as the item names it
    int64_t count = 0;
  };
  std::vector<Copied> copied;  // one entry per question and bank written
  std::vector<PictureFailure> failures;
  int64_t total() const;
};

// Takes into `basket` the pictures source_pictures gives for `items` (the
// basket's copies read from the file itself), one transaction per question
// and bank. A failure to read a bank or to write one question's copies is
// reported in the result and the others go on.
CopiedPictures copy_source_pictures(Basket& basket, const std::vector<Json>& items, PictureTake take,
                                    const BankFor& bank_for = {});

// The pictures `basket` holds for `question_ids` (question id, bank key,
// relationship id, file name, bytes), read through `conn`. A file of an
// older layout (no picture table, or none with a bank column) gives what it
// holds. Errors pass on.
std::vector<BasketPicture> stored_basket_pictures(Connection& conn, const std::set<std::string>& question_ids);

}  // namespace larkspan::db
