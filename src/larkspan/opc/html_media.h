// Images and tables in display HTML: the steps of the renderer
// (html_render.h) for w:drawing and w:tbl. Like the rest of the renderer they
// read fragment text by pattern and never fail on malformed markup.
//
// An image's source is, in this order: a link to the media route
// /api/questions/<id>/media/<rid> (with ?db_path=... when a bank path is
// given) when the call has a question id; a data URI from the call's
// relationship and media maps when both are non-empty; otherwise no image.
// Every value copied into an attribute is made safe: ids and the bank path
// are percent-encoded, data-URI text must be Base64, shading must be a
// hexadecimal colour.
#pragma once

#include <string>
#include <string_view>

#include "larkspan/opc/html_render.h"

namespace larkspan::opc {

// The img elements of one drawing ("" for none). `avail` null: every image
// may be shown; otherwise only the relationship ids it holds.
std::string render_drawing_img(const RenderContext& ctx, std::string_view drawing_xml,
                                const RidSet* avail);

// Media type by the file name's extension (lower-cased); "image/png" for any
// other extension or none.
std::string guess_mime(std::string_view filename);

// One table element for a w:tbl block, or "<em>[表格]</em>" when it has no row.
std::string tbl_to_html(const RenderContext& ctx, std::string_view tbl_xml);

}  // namespace larkspan::opc
