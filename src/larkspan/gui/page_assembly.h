// Page assembly: the one page of the desktop window, made from the template
// index.html of the front-end store with its style sheets, scripts, the
// enabled plug-ins' styles and scripts, and the icons as data URIs in place
// of placeholders.
//
// build_html reads every file afresh and keeps nothing. A missing or
// undecodable file only empties its place (the store logs it); it throws when
// a plain text file cannot be read or is not UTF-8, when the plug-in scan
// fails as a whole, or when the icon cache is a non-empty value other than an
// object.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "larkspan/gui/plugin_frontend.h"

namespace larkspan::gui {

// The icon placeholders in table order, with their files in images/.
const std::vector<std::pair<std::string, std::string>>& icon_placeholder_map();

// The style sheets and scripts the template takes, in reading order.
const std::vector<std::string>& style_sheet_files();
const std::vector<std::string>& component_script_files();
const std::vector<std::string>& page_script_files();

// The assembled page.
std::string build_html(const PluginSources& plugins);

}  // namespace larkspan::gui
