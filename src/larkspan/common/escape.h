// Escaping text for XML and HTML output.
//
// & and < are always written as &amp; and &lt;. What else is escaped is the
// caller's choice, because stored and compared texts depend on each form byte
// for byte:
//   '>'          &gt;     (on unless `gt` is off)
//   '"'          &quot;   (`quote`)
//   '\''         &#x27;   (`apostrophe`)
//   CR, LF, TAB  &#13; &#10; and &#9;, or &#09; with `padded_tab` (`controls`)
// Every other byte, UTF-8 sequences included, is copied as it is.
#pragma once

#include <string>
#include <string_view>

namespace larkspan {

struct EscapeRules {
  bool gt = true;
  bool quote = false;
  bool apostrophe = false;
  bool controls = false;
  bool padded_tab = false;
};

namespace escape {
// Element text of XML and HTML: & < >.
inline constexpr EscapeRules kText{};
// An XML attribute value as the document serialiser writes it (TAB as &#9;).
inline constexpr EscapeRules kAttribute{.quote = true, .controls = true};
// An attribute value in the stored fragment form (TAB as &#09;).
inline constexpr EscapeRules kFragmentAttribute{.quote = true, .controls = true, .padded_tab = true};
// HTML text that may also stand in a quoted attribute: & < > " '.
inline constexpr EscapeRules kHtml{.quote = true, .apostrophe = true};
}  // namespace escape

// Appends `s` to `out`, escaped by `rules`.
void escape_into(std::string& out, std::string_view s, const EscapeRules& rules = escape::kText);
// `s` escaped by `rules`.
std::string escaped(std::string_view s, const EscapeRules& rules = escape::kText);

}  // namespace larkspan
