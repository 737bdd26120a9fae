// Knowledge-point tree routes: roots, children, descendants and the whole
// tree of a bank; create, update, delete, move, reorder, import and export.
#pragma once

#include "larkspan/server/handler.h"

namespace larkspan::server::routes {

class KnowledgePointRoutes : public virtual HandlerCore {
 public:
  static void register_handlers(HandlerRegistry& r);

  void _knowledge_chapters(const RouteArgs& kw);  // db_path
  void _knowledge_points(const RouteArgs& kw);    // db_path, parent_id, recursive
  void _kp_tree(const RouteArgs& kw);             // db_path
  void _kp_export(const RouteArgs& kw);           // db_path
  void _kp_create(const RouteArgs& kw);
  void _kp_update(const RouteArgs& kw);  // id
  void _kp_delete(const RouteArgs& kw);  // id
  void _kp_move(const RouteArgs& kw);
  void _kp_reorder(const RouteArgs& kw);
  void _kp_import(const RouteArgs& kw);
};

}  // namespace larkspan::server::routes
