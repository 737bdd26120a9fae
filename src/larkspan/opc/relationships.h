// media_map and rels_map: how imported fragments find their pictures.
//
// media_map: media file name -> the file's bytes. The key is the last segment
//   of the part or entry name (/word/media/image1.png and word/media/image1.png
//   both give "image1.png"), reduced by safe_media_name; the one met later
//   wins. Every file of the media folder is included, whatever its kind.
//   Across a process or JSON boundary each value is standard Base64 text
//   (media_map_to_json).
// rels_map: relationship id of the main document part (such as "rId4") ->
//   its Target exactly as written (never resolved or normalised).
// Binding: id -> rels_map -> target -> last path segment (safe_media_name) ->
//   media_map key -> bytes (find_media_for_rid). Because only the last segment
//   is used, media/a.png, ../media/a.png and /word/media/a.png bind alike.
//
// The extractors never throw on bad input: bad input gives empty or partial
// maps. They keep no state and may run on any thread. Entry sizes inside a
// .docx are capped (see docx limits in package.h) so an archive that inflates
// to gigabytes is read no further than the cap.
#pragma once

#include <libxml/tree.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "larkspan/common/json.h"

namespace larkspan::opc {

// A string-keyed map that keeps insertion order; setting an existing key
// replaces its value in place.
template <class V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;

  void set(std::string key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      items_[it->second].second = std::move(value);
      return;
    }
    index_.emplace(key, items_.size());
    items_.emplace_back(std::move(key), std::move(value));
  }
  const V* find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  bool contains(const std::string& key) const { return index_.count(key) > 0; }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() {
    items_.clear();
    index_.clear();
  }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  bool operator==(const OrderedMap& o) const { return items_ == o.items_; }

 private:
  std::vector<value_type> items_;
  std::unordered_map<std::string, size_t> index_;
};

using MediaMap = OrderedMap<std::string>;  // file name -> bytes
using RelsMap = OrderedMap<std::string>;   // relationship id -> target

// Readers of a Flat OPC text share these. The parts of a package are the
// root's direct pkg:part children; failing that, the root and every element
// whose lower-cased tag contains "part".
std::vector<xmlNode*> flat_opc_parts(xmlNode* root);
// The first direct child `uri:local`, else the first whose lower-cased Clark
// tag contains `needle`.
xmlNode* flat_opc_child(const xmlNode* parent, std::string_view uri, std::string_view local,
                        std::string_view needle);

// A part's name (its pkg:name, else the first attribute whose lower-cased
// name holds "name"); "" when it has none.
std::string flat_opc_part_name(const xmlNode* part);
// The name of the main document part ("/word/document.xml" unless the part
// "/_rels/.rels" names another through its officeDocument relationship).
std::string flat_opc_main_part(const std::vector<xmlNode*>& parts);

namespace detail {

// The relationships of one parsed Flat OPC part (the pkg:part named
// /word/_rels/document.xml.rels): every child of its Relationships root with
// non-empty Id and Target, whatever its tag; a repeated id replaces the earlier.
RelsMap extract_rels_from_part(const xmlNode* rels_part);

}  // namespace detail

// Both maps from a Flat OPC text (empty text allowed). Text that is blank or
// not well-formed gives two empty maps; a media part that does not decode is
// left out.
std::pair<MediaMap, RelsMap> extract_media_from_flat_opc(std::string_view flat_opc_xml);

// Both maps straight from a .docx file (extension compared without case),
// without writing anything to disk. A missing file, another extension or a
// file that is not a ZIP archive gives two empty maps; a failure part-way
// keeps what was read before it.
std::pair<MediaMap, RelsMap> extract_media_from_docx(const std::filesystem::path& docx_path);

// The text after the last "/" of a target or part name.
std::string last_segment(std::string_view name);

// A media file name reduced to a safe base name: the text after the last "/"
// or "\", control characters removed, each of < > : " | ? * replaced by "_",
// blanks and dots trimmed from its end and blanks from its start, and a
// Windows device name (CON, NUL, COM1, ...) prefixed with "_". Gives "" when
// nothing usable is left ("", ".", ".."): callers drop such names. Ordinary
// names (image1.png, 图片1.jpeg) are unchanged.
std::string safe_media_name(std::string_view name);

// The media_map key a relationship id binds to, or no value when the id is not
// in rels_map or its target yields no usable name.
std::optional<std::string> media_name_for_rid(std::string_view rid, const RelsMap& rels_map);
// The picture bytes of a relationship id, or nullptr when it does not bind.
const std::string* find_media_for_rid(std::string_view rid, const RelsMap& rels_map,
                                      const MediaMap& media_map);

// JSON forms: {"name": "<standard Base64>"} and {"rId": "target"}, in map order.
Json media_map_to_json(const MediaMap& media_map);
Json rels_map_to_json(const RelsMap& rels_map);
// Reads the JSON form of media_map; ValueError when it is not an object of
// Base64 texts.
MediaMap media_map_from_json(const Json& json);

}  // namespace larkspan::opc
