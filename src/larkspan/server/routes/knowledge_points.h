// Knowledge-point tree routes: roots, children, descendants and the whole
// tree of a bank; create, update, delete, move, reorder, import and export.
#pragma once

#include "larkspan/server/request_context.h"

namespace larkspan::server::routes {

class KnowledgePointRoutes : public RequestContext {
 public:
  using RequestContext::RequestContext;
  void knowledge_chapters(const RouteArgs& args);  // db_path
  void knowledge_points(const RouteArgs& args);    // db_path, parent_id, recursive
  void kp_tree(const RouteArgs& args);             // db_path
  void kp_export(const RouteArgs& args);           // db_path
  void kp_create(const RouteArgs& args);
  void kp_update(const RouteArgs& args);  // id
  void kp_delete(const RouteArgs& args);  // id
  void kp_move(const RouteArgs& args);
  void kp_reorder(const RouteArgs& args);
  void kp_import(const RouteArgs& args);
};

}  // namespace larkspan::server::routes
