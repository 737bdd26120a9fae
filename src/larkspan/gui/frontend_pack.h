// Preparing front-end folders from the plain development folder
// (src/larkspan/gui/frontend): the encoded gui_frontend/ of an installation,
// and a plain folder holding the assembled page with the files it loads.
//
// The encoded folder holds every file of the source (names starting with "."
// left out) encoded with the front-end codec under the same relative path,
// icons_cache.json made from the icons in images/, and lib/ with the formula
// library. It is written beside the target and swapped in whole.
//
// The plain folder mirrors the page server's addresses: index.html (the
// assembled page, without plug-ins), mathjax.js, output/..., favicon.ico.
// Files already in it that are not ours are left alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "larkspan/common/json.h"

namespace larkspan::gui {

struct PackOptions {
  std::filesystem::path source;                       // plain front-end folder
  std::filesystem::path out;                          // folder to fill
  std::optional<std::filesystem::path> mathjax;       // npm package folder of mathjax
  std::optional<std::filesystem::path> mathjax_font;  // npm package folder of its font
};

struct PackResult {
  size_t files = 0;                   // files written
  std::vector<std::string> warnings;  // things that were left out
};

// The formula library's files: (path inside the package folders, path below
// lib/ of a front-end folder). mathjax.js is the MathML-to-HTML component.
std::vector<std::pair<std::filesystem::path, std::string>> mathjax_files(const PackOptions& options);

// file name -> data URI for every icon of the page's icon table found in
// <source>/images (SVG as UTF-8 text, the .ico file as image/x-icon).
Json make_icon_cache(const std::filesystem::path& source, std::vector<std::string>* warnings = nullptr);

// The encoded folder; `out` must be named gui_frontend. Throws on failure
// (the previous folder then stays as it was).
PackResult pack_encoded(const PackOptions& options);

// The plain folder with the assembled page. Throws on failure.
PackResult write_plain(const PackOptions& options);

}  // namespace larkspan::gui
