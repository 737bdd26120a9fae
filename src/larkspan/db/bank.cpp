// Bank and Basket handles: one connection each, opened at first use.
#include "larkspan/db/bank.h"

#include "larkspan/db/store.h"

namespace larkspan::db::detail {

Connection& StoreHandle::conn() {
  if (!lease_) {
    if (kind_ == Kind::lent)
      lease_.emplace(_lease_conn(path_, options_));
    else
      lease_.emplace(_own_conn(options_.create ? _get_conn(path_) : _open_existing(path_)));
  }
  return **lease_;
}

}  // namespace larkspan::db::detail
