// Pictures of a fragment, and pictures a document links to instead of
// holding them.
//
// A picture reference is a relationship id named by r:embed or r:link (of
// a:blip and the other DrawingML picture elements) or by r:id of a VML
// v:imagedata; any XML name is an id (fragment.h). An r:link names a file
// outside the package (a relationship of TargetMode External: LibreOffice
// writes a picture inserted as a link so, as file:///… or a path relative
// to the document). Such a file is read when it is there and is a picture
// (PNG, JPEG, GIF, BMP, TIFF, WebP, EMF or WMF by its first bytes, at most
// kLinkedPictureLimit bytes, a regular file): its bytes join media_map
// under a name of their own, and rels_map binds the id to that name, so
// that every later step (display, storing, the paper) finds it as it finds
// a held picture. Nothing else is read: no other file, no network address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/opc/parsed_question.h"

namespace larkspan::opc {

inline constexpr uint64_t kLinkedPictureLimit = 20ull * 1024 * 1024;

// The ids of the fragment's picture references, in document order, each
// once. `linked_only`: those of r:link alone.
std::vector<std::string> picture_relationship_ids(std::string_view fragment, bool linked_only = false);

// The bytes of the picture a link target names, or no value (not a local
// file, not there, not a picture, too large). A relative target is taken
// from `base_folder`, and is not read when that is empty.
std::optional<std::string> read_linked_picture(std::string_view target, const std::filesystem::path& base_folder);

// The media_map name under which a linked picture of id `rid` is kept.
std::string linked_picture_name(std::string_view rid, std::string_view target);

// Binds the linked pictures the questions of `result` name: each r:link id
// whose target is not a media file of the document is read (above); a
// picture found joins media_map and rels_map, one not found gives the
// warning "第 N 题的链接图片未找到：<target>（导入后不显示）" (one per
// question and target).
void bind_linked_pictures(ParseResult& result, const std::filesystem::path& base_folder);

// The same for a document's maps alone (no questions): every relationship
// of `external_images` (id -> target of an external image relationship).
void bind_linked_pictures(const std::vector<std::pair<std::string, std::string>>& external_images,
                          const std::filesystem::path& base_folder, MediaMap& media_map, RelsMap& rels_map);

}  // namespace larkspan::opc
