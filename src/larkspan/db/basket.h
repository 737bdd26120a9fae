// The basket: the questions a user collects for one exam paper, kept in a
// basket file (".stl") as copies of their content, with copies of their
// images, so a paper can be made after the source question or bank is gone.
//
// Every operation takes the path of a basket file that create_basket_db has
// made (the active basket is data/default.stl), borrows the file's cached
// connection (basket_conn: upgraded like get_conn), commits what it wrote
// and leaves no transaction open on any path. Storage errors pass to the caller; writes of
// several rows are one transaction, so a failure leaves the file as it was.
//
// A BasketItem is one row of basket_items as a JSON map (every column, in the
// table's column order). source_db of an added item is the path key of its
// bank (norm_path_key).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspan/db/bank.h"
#include "larkspan/common/json.h"
#include "larkspan/db/conn_cache.h"
#include "larkspan/db/media.h"
#include "larkspan/db/question_duplicates.h"

namespace larkspan::db {

// The connection basket operations use: the cached one for the file
// (conn_cache.h), with synchronous=NORMAL, so that a commit does not wait for
// the disk; a crash of the process loses nothing committed.
namespace detail {
ConnectionLease basket_conn(const std::filesystem::path& stl_path);
}  // namespace detail

using BasketItem = Json;

// Creates the basket file (missing folders included) with every table and both
// indexes, or completes an existing one. Idempotent. Errors pass on.
void create_basket_db(Basket& basket);
void create_basket_db(const std::filesystem::path& db_path);

// The comparison key of a source-bank path by the rules of the platform the
// program runs on: norm_path_key_windows on Windows; elsewhere the path
// normalised lexically (separators collapsed, "." dropped, ".." applied, a
// trailing separator dropped) without case folding, since file names are
// case-sensitive there. An absent or empty path gives ".". Pure.
std::string norm_path_key(const std::optional<std::string>& path);

// The key by Windows path rules, on any platform: "/" becomes "\", runs of
// separators collapse (a network path keeps its two leading backslashes),
// "." segments are dropped, ".." removes the segment before it (kept at the
// start of a relative path, dropped right after a root), a trailing separator
// is dropped except after a drive root, an empty result becomes ".", and the
// whole text is lower-cased. Pure.
namespace detail {
std::string norm_path_key_windows(std::string_view path);
// The key by POSIX path rules (what norm_path_key gives off Windows). Pure.
std::string norm_path_key_posix(std::string_view path);
}  // namespace detail

// What a caller knows of the bank of a question it adds, for the duplicate
// test (either may be empty: unknown).
struct BankView {
  // The bytes of the pictures the question names.
  ImageLookup pictures;
  // Whether the bank holds a question of that id (the bank is read when
  // asked).
  std::function<bool(const std::string& question_id)> holds;
};

// Adds a copy of a question. When an item of the same question id and bank
// key is present, or one that is the same question by the content test
// (detail::same_basket_question; only items of the same stem hash are
// compared), its map comes back with "already_in_basket": true and nothing
// is written. Otherwise the new item goes last (largest position + 1) and its
// map comes back (empty when it cannot be read back). `bank` tells what the
// caller knows of the new question's bank. One write transaction.
BasketItem add_basket_item(Basket& basket, const std::string& question_id,
                           const std::string& source_db,
                           const std::optional<std::string>& question_type = std::nullopt,
                           const std::optional<std::string>& content_opc = std::nullopt,
                           const std::optional<std::string>& answer_opc = std::nullopt,
                           const std::optional<std::string>& analysis_opc = std::nullopt,
                           double score = 0.0, const BankView& bank = {});
BasketItem add_basket_item(const std::filesystem::path& stl_path, const std::string& question_id,
                           const std::string& source_db,
                           const std::optional<std::string>& question_type = std::nullopt,
                           const std::optional<std::string>& content_opc = std::nullopt,
                           const std::optional<std::string>& answer_opc = std::nullopt,
                           const std::optional<std::string>& analysis_opc = std::nullopt,
                           double score = 0.0, const BankView& bank = {});

namespace detail {
// A question as the basket's content test reads it: where it comes from,
// its three fragments and the bytes of the pictures they name (where known).
struct BasketQuestion {
  std::string question_id, source_db;
  std::string content, answer, analysis;
  ImageLookup pictures;
};
// The basket's duplicate rule, the bank's own: two questions are the same
// when the text hash of their stem, answer and analysis is the same and so
// are their formulas and their pictures (question_duplicates.h; a picture
// whose bytes either side lacks counts as the same). Two questions a bank
// holds side by side (`both_held`: the same bank key, two ids the bank
// still holds) are two whatever the texts say: the bank told them apart.
bool same_basket_question(const BasketQuestion& a, const BasketQuestion& b, bool both_held = false);
// Whether `added`, a question about to go into a basket from the bank that
// `bank` tells of, is `held`, a question the basket holds, by the rule above:
// a question of the same bank with another id that the bank still holds is
// a question of its own. Everything that keeps a question out of a basket
// as one it holds decides by this: the add, and the automatic selection's
// draws and its sweep. (Callers test it only on questions of the same stem
// hash, compute_hash of the content, and never on a question without
// content.)
bool repeats_held(const BasketQuestion& added, const BasketQuestion& held, const BankView& bank);
// The bytes of the basket's copies of the pictures of a question from the
// bank `source_db` (or stored without a bank), read through `conn` when
// asked for; `conn` must outlive the lookup.
ImageLookup basket_picture_lookup(Connection& conn, const std::string& question_id, const std::string& source_db);
// True when two bank paths have the same path key as the basket compares
// them (norm_path_key, ASCII letters without regard to case).
bool same_bank(std::string_view a, std::string_view b);
}  // namespace detail

// Every item by ascending position (equal positions in insertion order).
std::vector<BasketItem> list_basket_items(Basket& basket);
// The same items as the rows read (every column, in the table's order), for
// a caller that writes them out as they are.
std::vector<Row> list_basket_item_rows(Basket& basket);
std::vector<BasketItem> list_basket_items(const std::filesystem::path& stl_path);

// Deletes the item; when no item of its question id and bank is left, that
// bank's copies of the question's images go too, and when no item of the
// question id is left at all, every image of it goes. True when deleted.
bool remove_basket_item(Basket& basket, const std::string& item_id);
bool remove_basket_item(const std::filesystem::path& stl_path, const std::string& item_id);

// Deletes every item and every image (not settings, configurations, history
// or snapshots); returns the number of items deleted. Up to 3 attempts, 0.3 s
// apart; after the third failure throws Error("清空试题篮失败（已重试 3 次）: "
// + last error) with the last error nested as its cause.
int64_t clear_basket(Basket& basket);
int64_t clear_basket(const std::filesystem::path& stl_path);

// Replaces, as a whole, the stored images of `question_id` from the bank
// `source_db` (stored under its path key; no bank: the images stored without
// one) and returns the number written. An empty list returns 0 without
// opening the file. A rid listed twice fails on the key and the earlier
// images stay. One transaction.
int64_t add_basket_media_batch(Basket& basket, const std::string& question_id,
                               const std::vector<QuestionMediaItem>& media_items,
                               const std::optional<std::string>& source_db = std::nullopt);
int64_t add_basket_media_batch(const std::filesystem::path& stl_path, const std::string& question_id,
                               const std::vector<QuestionMediaItem>& media_items,
                               const std::optional<std::string>& source_db = std::nullopt);

// question id -> rid -> (file name, bytes) for the ids that have images, in
// one query. With `source_db`, only images stored for that bank or for no bank
// (those of the bank win); without it, every stored image of the ids. An empty
// list returns an empty map without opening the file.
std::map<std::string, QuestionMedia> get_basket_media_batch(
    Basket& basket, const std::vector<std::string>& question_ids,
    const std::optional<std::string>& source_db = std::nullopt);
std::map<std::string, QuestionMedia> get_basket_media_batch(
    const std::filesystem::path& stl_path, const std::vector<std::string>& question_ids,
    const std::optional<std::string>& source_db = std::nullopt);

// The basket's copy of one picture `rid` of a question from the bank
// `source_db` (the bank's own copy before one stored without a bank), or no
// value. Read through a connection of its own, opened to read the file as it
// is and closed before returning, so a basket no other connection holds is
// left as it was. A file of an older layout gives no value. Other errors
// pass on.
std::optional<MediaFile> read_basket_picture(const std::filesystem::path& stl_path, const std::string& question_id,
                                             const std::string& rid, const std::string& source_db);

// Sets each listed item's position (stored unchanged); pairs naming no item
// change nothing. One transaction.
void reorder_basket(Basket& basket,
                    const std::vector<std::pair<std::string, int64_t>>& item_orders);
void reorder_basket(const std::filesystem::path& stl_path,
                    const std::vector<std::pair<std::string, int64_t>>& item_orders);

// Sets the item's score; true when an item with that id exists.
bool update_basket_item_score(Basket& basket, const std::string& item_id,
                              double score);
bool update_basket_item_score(const std::filesystem::path& stl_path, const std::string& item_id,
                              double score);

}  // namespace larkspan::db
