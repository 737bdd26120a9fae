// Bank and Basket handles: one connection each, opened at first use.
#include "larkspan/db/bank.h"

#include "larkspan/db/store.h"

namespace larkspan::db::detail {

Connection& StoreHandle::conn() {
  if (!lease_) {
    if (kind_ == Kind::lent)
      lease_.emplace(detail::lease_conn(path_, options_));
    else
      lease_.emplace(detail::own_conn(options_.create    ? detail::get_conn(path_)
                                      : options_.migrate ? detail::open_existing(path_)
                                                         : detail::open_to_read(path_)));
  }
  return **lease_;
}

}  // namespace larkspan::db::detail
