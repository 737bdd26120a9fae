// Bank library routes: list, register, create, update, delete, statistics and
// order of the bank files, and the import and export of whole bank files.
#pragma once

#include <filesystem>
#include <string>

#include "larkspan/db/bank_copy.h"
#include "larkspan/server/request_context.h"

namespace larkspan::server::routes {

class BankRoutes : public RequestContext {
 public:
  using RequestContext::RequestContext;
  void db_list(const RouteArgs& args);
  void banks_list(const RouteArgs& args);
  void db_register(const RouteArgs& args);
  void banks_register(const RouteArgs& args);
  void banks_create(const RouteArgs& args);
  void bank_update(const RouteArgs& args);        // reads `path`
  void bank_delete(const RouteArgs& args);        // reads `path`
  void db_unregister(const RouteArgs& args);      // reads `path`
  void banks_unregister(const RouteArgs& args);   // reads `path`
  void bank_stats(const RouteArgs& args);         // reads `path`
  void banks_reorder(const RouteArgs& args);
  void bank_import_file(const RouteArgs& args);
  void bank_export_info(const RouteArgs& args);   // reads `path`
  void bank_export(const RouteArgs& args);        // reads `path`

 private:
  void delete_bank(const RouteArgs& args);
};

// The bank path of a `path` argument: the dispatcher decoded it once, this is
// the second percent-decoding (UTF-8; an invalid sequence becomes U+FFFD; "+"
// stays "+").
std::string decode_bank_path(const std::string& once_decoded);

// The file-name stem made from a bank name: every character that is neither a
// Unicode letter, digit or "_", nor in U+4E00..U+9FFF, nor "-" becomes "_",
// then "_" is removed at both ends. May be empty.
std::string safe_bank_name(const std::string& name);

// Bank-file checks and consistent copies live with the store.
using db::copy_database_consistent;
using db::is_bank_file;

}  // namespace larkspan::server::routes
