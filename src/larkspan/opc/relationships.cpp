/*
 * Collects a document's pictures and its relationship ids from either a Flat OPC text or a .docx
 * archive. Both readers first find the main document part, derive its relationships part and media
 * folder from that, fill the two maps, and finish by handing externally linked pictures to
 * bind_linked_pictures. Picture bytes are filed under a cleaned file name, and a lookup by id
 * cleans the target's last segment in the same way, so both sides arrive at the same key.
 * Unreadable documents give empty or partial maps, while malformed JSON input throws.
 */
#include "larkspan/opc/relationships.h"
#include "larkspan/opc/linked_pictures.h"

#include <algorithm>
#include <cctype>

#include "larkspan/common/crypto.h"
#include "larkspan/common/errors.h"
#include "larkspan/common/unicode.h"
#include "larkspan/opc/namespaces.h"
#include "larkspan/opc/package.h"
#include "larkspan/opc/xml.h"

namespace fs = std::filesystem;

namespace larkspan::opc {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which the
// bytes of UTF-8 text become where char is signed.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The needle must already be lower case, as only the element's name is lowered.
bool tag_contains_lower(const xmlNode* n, std::string_view needle) {
  return lower(clark_name(n)).find(needle) != std::string::npos;
}


// Base64 the lenient way a media part is written: characters outside the
// alphabet are dropped; a character outside ASCII or wrong padding fails.
std::optional<std::string> decode_media_base64(std::string_view text) {
  for (char ch : text)
    if (static_cast<unsigned char>(ch) >= 0x80) return std::nullopt;
  return base64_decode_lenient(text);
}

// `external_images`, when given, receives the image relationships of
// TargetMode External (pictures linked to files).
void rels_from_root(const xmlNode* root, RelsMap& out,
                    std::vector<std::pair<std::string, std::string>>* external_images = nullptr) {
  for (xmlNode* rel : element_children(root)) {
    std::string id = get_attr(rel, "Id").value_or("");
    std::string target = get_attr(rel, "Target").value_or("");
    // A relationship lacking an id or a target can resolve nothing and is skipped.
    if (id.empty() || target.empty()) continue;
    if (external_images && get_attr(rel, "TargetMode").value_or("") == "External" &&
        get_attr(rel, "Type").value_or("").find("image") != std::string::npos)
      external_images->emplace_back(id, target);
    // The moves come last, after the list above has taken its copies. An external picture is
    // therefore in both the list and the map.
    out.set(std::move(id), std::move(target));
  }
}

bool ends_with_docx(const fs::path& p) { return lower(p.extension().string()) == ".docx"; }

}  // namespace

std::vector<xmlNode*> flat_opc_parts(xmlNode* root) {
  std::vector<xmlNode*> parts;
  for (xmlNode* c : element_children(root))
    if (has_name(c, PKG_URI, "part")) parts.push_back(c);
  // Without a proper pkg:part child, any element whose name contains "part" is accepted, the root
  // included.
  if (parts.empty()) {
    if (tag_contains_lower(root, "part")) parts.push_back(root);
    for_each_descendant(root, [&](xmlNode* n) {
      if (tag_contains_lower(n, "part")) parts.push_back(n);
      return true;
    });
  }
  return parts;
}

xmlNode* flat_opc_child(const xmlNode* parent, std::string_view uri, std::string_view local,
                        std::string_view needle) {
  // The exact name is preferred; only when it is absent does the first child whose name contains
  // `needle` stand in.
  if (xmlNode* c = first_child(parent, uri, local)) return c;
  for (xmlNode* c : element_children(parent))
    if (tag_contains_lower(c, needle)) return c;
  return nullptr;
}

std::string last_segment(std::string_view name) {
  size_t pos = name.rfind('/');
  return std::string(pos == std::string_view::npos ? name : name.substr(pos + 1));
}

// Reduces a name to one that Windows file systems accept. For `x/a:b?.png. ` the folder goes, the
// colon and question mark become underscores, and the trailing space and dot are cut, which leaves
// `a_b_.png`. Bytes of non-ASCII characters pass through. The result can be empty, as for "..",
// and callers must check for that.
std::string safe_media_name(std::string_view name) {
  size_t pos = name.find_last_of("/\\");
  std::string_view base = pos == std::string_view::npos ? name : name.substr(pos + 1);
  std::string out;
  for (char ch : base) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) continue;
    if (std::string_view("<>:\"|?*").find(ch) != std::string_view::npos)
      out += '_';
    else
      out += ch;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  size_t start = out.find_first_not_of(' ');
  out = start == std::string::npos ? std::string() : out.substr(start);
  if (out.empty()) return out;
  // Windows reserves device names whatever extension follows, so the stem ends at the first dot:
  // CON.tar.png gives "con" and becomes _CON.tar.png.
  std::string stem = lower(out.substr(0, out.find('.')));
  static const char* kDevices[] = {"con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4",
                                   "com5", "com6", "com7", "com8", "com9", "lpt1", "lpt2", "lpt3",
                                   "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  for (const char* d : kDevices)
    if (stem == d) return "_" + out;
  return out;
}

namespace {

// The Relationships root inside a Flat OPC part, or nullptr.
const xmlNode* relationships_root(const xmlNode* rels_part) {
  const xmlNode* payload = flat_opc_child(rels_part, PKG_URI, "xmlData", "xmldata");
  if (!payload) return nullptr;
  if (const xmlNode* root = first_child(payload, PR_URI, "Relationships")) return root;
  for (xmlNode* c : element_children(payload))
    if (clark_name(c).find("Relationships") != std::string::npos) return c;
  return nullptr;
}

}  // namespace

RelsMap detail::extract_rels_from_part(const xmlNode* rels_part) {
  RelsMap out;
  if (const xmlNode* root = relationships_root(rels_part)) rels_from_root(root, out);
  return out;
}

std::string flat_opc_part_name(const xmlNode* part) {
  std::string name = get_attr(part, "name").value_or("");
  if (!name.empty()) return name;
  // Flat OPC writes this attribute as pkg:name. The search takes the first attribute whose
  // namespace or local name contains "name", in any case.
  for (const auto& a : attributes(part)) {
    std::string an = a.uri.empty() ? a.local : "{" + a.uri + "}" + a.local;
    if (lower(an).find("name") != std::string::npos) return a.value;
  }
  return "";
}

std::string flat_opc_main_part(const std::vector<xmlNode*>& parts) {
  for (const xmlNode* part : parts) {
    if (flat_opc_part_name(part) != "/_rels/.rels") continue;
    const xmlNode* root = relationships_root(part);
    if (!root) break;
    for (const xmlNode* rel : element_children(root)) {
      std::string type = get_attr(rel, "Type").value_or("");
      // Edits the string in place, so that the comparison below needs just one spelling of the
      // type.
      to_transitional_names(type);
      if (type != std::string(R_URI) + "/officeDocument") continue;
      std::string name = resolve_part_name("", get_attr(rel, "Target").value_or(""));
      // Part names in Flat OPC begin with a slash, and callers rely on it when they cut it off
      // with substr(1).
      if (!name.empty()) return "/" + name;
    }
    break;
  }
  // The conventional location, used when the package relationships are absent or name no main
  // part.
  return "/word/document.xml";
}

std::pair<MediaMap, RelsMap> extract_media_from_flat_opc(std::string_view flat_opc_xml) {
  std::pair<MediaMap, RelsMap> result;
  // Both names are references into `result`, so each early return hands back whatever has been
  // gathered.
  auto& [media, rels] = result;
  // White space before the XML declaration (a text read with a blank first
  // line) is no part of the document.
  const std::string_view text = unicode::lstrip_view(flat_opc_xml);
  if (text.empty()) return result;
  XmlDocument doc;
  try {
    // Pictures sit in this XML as Base64 text, which can exceed the parser's usual limits; hence
    // the huge option.
    doc = XmlDocument::parse(text, {.huge = true});
  } catch (const XmlParseError&) {
    return result;
  }
  std::vector<xmlNode*> parts = flat_opc_parts(doc.root());
  const std::string main_part = flat_opc_main_part(parts);
  // With the main part /word/document.xml this gives /word/_rels/document.xml.rels, and the media
  // folder below becomes /word/media/.
  const std::string rels_name = "/" + part_relationships_name(main_part.substr(1));
  const std::string media_folder = "/" + part_folder(main_part.substr(1)) + "media/";
  std::vector<std::pair<std::string, std::string>> linked;
  for (xmlNode* part : parts) {
    std::string name = flat_opc_part_name(part);
    if (name == rels_name) {
      // Should the relationships part occur twice, the later one replaces the earlier instead of
      // mixing with it.
      rels.clear();
      linked.clear();
      if (const xmlNode* root = relationships_root(part)) rels_from_root(root, rels, &linked);
    } else if (!name.empty() && name.rfind(media_folder, 0) == 0) {
      std::string file = safe_media_name(last_segment(name));
      if (file.empty()) continue;
      xmlNode* data = flat_opc_child(part, PKG_URI, "binaryData", "binarydata");
      if (!data) continue;
      auto text = text_of(data);
      if (!text || text->empty()) continue;
      // Text that fails to decode costs only this picture; the walk goes on.
      if (auto bytes = decode_media_base64(unicode::strip(*text))) media.set(file, std::move(*bytes));
    }
  }
  // Has to wait until the walk is over, since parts may come in any order. The folder argument is
  // empty because a text has no place on disk.
  bind_linked_pictures(linked, {}, media, rels);
  return result;
}

std::pair<MediaMap, RelsMap> extract_media_from_docx(const fs::path& docx_path) {
  std::pair<MediaMap, RelsMap> result;
  auto& [media, rels] = result;
  std::error_code ec;
  // The error_code overload reports a failing check as "does not exist" rather than throwing
  // outside the try block.
  if (!fs::exists(docx_path, ec) || !ends_with_docx(docx_path)) return result;
  try {
    ZipReader zip(docx_path);
    const std::string main_part = main_document_part(zip);
    const std::string media_folder = part_folder(main_part) + "media/";
    std::vector<std::pair<std::string, std::string>> linked;
    if (auto idx = zip.locate(part_relationships_name(main_part))) {
      std::string bytes = zip.read(*idx);
      if (!unicode::is_valid_utf8(bytes)) return result;
      to_transitional_names(bytes);
      try {
        XmlDocument doc = XmlDocument::parse(bytes, {.huge = true});
        rels_from_root(doc.root(), rels, &linked);
      } catch (const XmlParseError&) {
        // relationships stay empty; the media are still read
      }
    }
    for (size_t i = 0; i < zip.size(); ++i) {
      std::string name = zip.name(i);
      // The rfind at position 0 is a prefix test. A name that passes it is not empty, so back() is
      // valid; a trailing slash marks a folder entry.
      if (name.rfind(media_folder, 0) != 0 || name.back() == '/') continue;
      std::string file = safe_media_name(last_segment(name));
      if (file.empty()) continue;
      media.set(file, zip.read(i));
    }
    // Pictures linked to files beside the document are read from there.
    bind_linked_pictures(linked, fs::absolute(docx_path).parent_path(), media, rels);
  } catch (const std::exception&) {
    // what was read before the failure is kept
  }
  return result;
}

// A target of media/image1.png gives image1.png, the key under which the readers filed the bytes.
std::optional<std::string> media_name_for_rid(std::string_view rid, const RelsMap& rels_map) {
  const std::string* target = rels_map.find(std::string(rid));
  if (!target) return std::nullopt;
  std::string name = safe_media_name(last_segment(*target));
  if (name.empty()) return std::nullopt;
  return name;
}

// The pointer refers into `media_map` and is good only as long as that entry stays in place. It is
// null when the id is unknown or no bytes were stored.
const std::string* find_media_for_rid(std::string_view rid, const RelsMap& rels_map,
                                      const MediaMap& media_map) {
  auto name = media_name_for_rid(rid, rels_map);
  return name ? media_map.find(*name) : nullptr;
}

Json media_map_to_json(const MediaMap& media_map) {
  Json out = Json::object();
  for (const auto& [name, bytes] : media_map) out[name] = base64_encode(bytes);
  return out;
}

Json rels_map_to_json(const RelsMap& rels_map) {
  Json out = Json::object();
  for (const auto& [id, target] : rels_map) out[id] = target;
  return out;
}

// The first bad value throws, and since the map is built locally the caller never sees a
// half-filled one.
MediaMap media_map_from_json(const Json& json) {
  if (!json.is_object()) throw ValueError("media_map 必须是对象");
  MediaMap out;
  for (const auto& [name, value] : json.items()) {
    if (!value.is_string()) throw ValueError("media_map 中 " + name + " 的值不是 Base64 文本");
    auto bytes = base64_decode(value.get<std::string>());
    if (!bytes) throw ValueError("media_map 中 " + name + " 的值不是有效的 Base64");
    out.set(name, std::move(*bytes));
  }
  return out;
}

}  // namespace larkspan::opc
