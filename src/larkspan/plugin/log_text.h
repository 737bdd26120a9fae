// Texts from plug-in code in the program's log.
#pragma once

#include <string>
#include <string_view>

namespace larkspan::plugin {

// A text from plug-in code (a message, a trace, a name) made fit for one log
// record: control characters other than line feeds and tabs become "?",
// invalid UTF-8 becomes U+FFFD, trailing line ends go, and every line after
// the first is indented by four blanks, so that no part of it can pass for
// a log line of its own.
std::string log_safe_text(std::string_view text);

}  // namespace larkspan::plugin
