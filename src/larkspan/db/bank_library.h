// The bank library: the question-bank files (".lqbx") of the banks folder.
// There is no registry table: the folder is the library, and what it shows of
// a bank lives in the bank's own bank_meta table.
//
// A BankEntry is a JSON map: path, name (the file name without extension when
// no name is stored), subject (bank_meta "description"), is_pinned (0/1),
// last_opened_at, last_modified_at, question_count, knowledge_count. Numeric
// values that do not parse as integers count as 0.
//
// Each metadata read or write opens the bank through the bank store (which
// upgrades an older bank and creates a missing file as an empty bank); only
// update_bank_registry tests for the file first. The `db_path` arguments are
// accepted and have no effect.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "larkspan/common/json.h"
#include "larkspan/db/bank.h"

namespace larkspan::db {

using BankEntry = Json;

// Lists the banks folder `data_dir` (empty: <data directory>/data/banks; a
// missing folder lists as empty). Each file is read as it is: nothing is
// upgraded or written. Files that cannot be read, and files that hold no
// bank (an empty file, another kind of database), are left out.
// Order: the setting "bank_order" (a JSON array of path texts, read from the
// configuration file `settings_db`, empty: the default one) first, then the
// rest by last opening, newest first, never-opened last, ties by file name.
std::vector<BankEntry> scan_banks(const std::filesystem::path& data_dir = {},
                                  const std::filesystem::path& settings_db = {});

// scan_banks of the default banks folder.
std::vector<BankEntry> list_registered_banks(const std::filesystem::path& db_path = {});

// Writes, in one transaction, name, the description when `subject` is
// non-empty and is_pinned "1" when `is_pinned` (a false flag never unpins); answers the summary
// {path (as given), name, subject, is_pinned, last_opened_at} from the stored
// values. `question_count` is ignored: counts come from the bank store.
Json register_bank(const std::filesystem::path& path, const std::string& name,
                   const std::optional<std::string>& subject = std::nullopt, bool is_pinned = false,
                   const std::optional<int64_t>& question_count = std::nullopt,
                   const std::filesystem::path& db_path = {});

// Applies each of the fields "name", "subject" (stored as description) and
// "is_pinned" (a number or truth value, stored as its integer text) that
// `fields` holds, all in one transaction; null is stored as "". Other fields
// are ignored. Answers {path, name, subject, is_pinned, last_opened_at} from
// the stored values; no value when no file exists at `bank_path`. An is_pinned
// that is neither a number nor a truth value is a ValueError, raised before
// anything is written.
std::optional<Json> update_bank_registry(const std::filesystem::path& bank_path, const Json& fields,
                                         const std::filesystem::path& db_path = {});

// Writes last_opened_at = now.
void touch_bank(Bank& bank);
void touch_bank(const std::filesystem::path& bank_path, const std::filesystem::path& db_path = {});

// Deletes a bank file and then its -wal and -shm side files (their failures
// ignored). False when no file exists there. A failure to delete the bank
// file passes on (OSError) and nothing else is deleted. Only files with the
// bank extension are deleted (ValueError otherwise).
bool delete_bank_file(const std::filesystem::path& db_path);

// The same as delete_bank_file(bank_path).
bool unregister_bank(const std::filesystem::path& bank_path, const std::filesystem::path& db_path = {});

}  // namespace larkspan::db
