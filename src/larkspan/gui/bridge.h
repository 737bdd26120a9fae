// The bridge's method table: the names the page may call as
// window.larkspan.api.<name>(...), each bound to its GuiAPI method.
//
// Arguments arrive as a JSON list in the order the methods declare; missing
// trailing arguments take their defaults, a text argument given as null is
// the empty text, and an argument of another kind fails the call. A name not
// in the table fails the call. Only the listed methods are reachable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "larkspan/common/json.h"
#include "larkspan/gui/gui_api.h"

namespace larkspan::gui {

// The names of the table, in table order.
const std::vector<std::string>& bridge_method_names();

// Runs one call; throws std::invalid_argument for an unknown name or bad
// arguments, and passes on whatever the method throws.
Json call_bridge_method(GuiAPI& api, std::string_view name, const Json& args);

// The script that defines window.larkspan.api in the page: one function per
// table name, each returning a Promise settled by window.larkspan._reply.
std::string bridge_script();

// Hands a window's bridge calls to `api`, each on a thread of its own.
void attach_bridge(platform::WebWindow& window, GuiAPI& api);

}  // namespace larkspan::gui
