// Texts from plug-in code in the program's log.
#pragma once

#include <string>
#include <string_view>

namespace larkspan::plugin {

// Whether a character may stand in a log line as it is: false for control
// characters (C0, DEL and C1, U+0085 included), the line and paragraph
// separators U+2028 and U+2029, and the format controls (bidirectional
// overrides and isolates, zero-width marks and the like), which a log
// viewer might show as a line break or use to reorder what follows. The
// tab passes.
bool log_safe_character(char32_t cp);

// Appends valid UTF-8 `text` to `out` with every character that
// log_safe_character refuses replaced by "?".
void append_log_safe(std::string& out, std::string_view text);

// A text from plug-in code (a message, a trace, a name) made fit for one log
// record: control characters other than line feeds and tabs (and the line
// and format controls above) become "?", invalid UTF-8 becomes U+FFFD,
// trailing line ends go, and every line after the first is indented by four
// blanks, so that no part of it can pass for a log line of its own.
std::string log_safe_text(std::string_view text);

}  // namespace larkspan::plugin
