// A bounded memo of rendered fragments for the question list: a page that
// is asked for again (the front end refreshes and pages back and forth)
// skips the Office Math conversion of stems that did not change.
//
// The key is everything the rendering reads: the fragment text itself, the
// question id, the bank path and the set of available relationship ids, so
// a changed question can never be answered from the memo. Entries are
// dropped oldest first once the memo holds more than a fixed number of
// bytes. Thread-safe.
#pragma once

#include <string>

#include "larkspan/opc/html_render.h"

namespace larkspan::server::routes {

// opc_content_to_html_with_mathml(fragment, question_id, db_path, rids),
// answered from the memo when the same arguments were rendered before.
// Failures of the rendering propagate and are not remembered.
std::string render_fragment_cached(const std::string& fragment, const std::string& question_id,
                                   const std::string& db_path, const opc::RidSet* available_rids);

}  // namespace larkspan::server::routes
