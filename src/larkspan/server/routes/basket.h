// Basket (试题篮) routes: the items, their scores and order, the exam settings,
// the basket's snapshots and basket files (.stl) written and read.
#pragma once

#include <optional>
#include <string>

#include "larkspan/common/json.h"
#include "larkspan/db/store_file_check.h"
#include "larkspan/server/request_context.h"

namespace larkspan::server::routes {

class BasketRoutes : public RequestContext {
 public:
  using RequestContext::RequestContext;
  void basket_list(const RouteArgs& args);
  void basket_add(const RouteArgs& args);
  void basket_remove(const RouteArgs& args);
  void basket_sort(const RouteArgs& args);
  void basket_clear(const RouteArgs& args);
  void basket_score(const RouteArgs& args);
  void basket_settings_get(const RouteArgs& args);
  void basket_settings_save(const RouteArgs& args);

  void basket_snapshots_list(const RouteArgs& args);
  void basket_snapshots_create(const RouteArgs& args);
  void basket_snapshots_detail(const RouteArgs& args);   // snapshot_id
  void basket_snapshots_restore(const RouteArgs& args);  // snapshot_id
  void basket_snapshots_delete(const RouteArgs& args);   // snapshot_id
  void basket_snapshots_export(const RouteArgs& args);   // snapshot_id
  void basket_export(const RouteArgs& args);
  void basket_import_preview(const RouteArgs& args);
  void basket_import(const RouteArgs& args);

 private:
  std::string request_basket(const Json& body, db::BasketUse use = db::BasketUse::existing);
};

// The score of the score route: null gives 0.0, a number itself, text holding
// a number (blanks around it allowed), true/false 1.0/0.0. No value for
// anything else, and for a value that is not finite (nan, inf, 1e999).
std::optional<double> basket_score_value(const Json& raw);

// Copies from their source banks the images of the basket's items that
// reference images and have none in the basket (after a restore or import).
// Returns the number of images written; failures are logged and skipped.
int64_t restore_basket_images(const std::string& stl_path);

// True when two paths name the same file by Windows rules: both resolved,
// compared without regard to case, "/" and "\" alike.
bool same_basket_file(const std::string& a, const std::string& b);

}  // namespace larkspan::server::routes
