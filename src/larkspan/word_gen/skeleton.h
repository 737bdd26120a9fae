// The minimal Word package every .docx of the system is made of, and the
// wrappers that turn body XML into a temporary Word document.
//
// Package layout: nine skeleton parts (content types, package relationships,
// main document, its relationships, styles, numbering, settings, font table,
// web settings) with the fixed relationship ids rId1..rId5; exam papers add
// footers rId6/rId7 and images from rId100, wrapped documents images from rId8.
// The relationships part and the content types are only ever extended as text,
// by inserting whole lines in front of their last closing tag.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "larkspan/word_gen/records.h"
#include "larkspan/word_gen/safe_write.h"

namespace larkspan::word_gen {

extern const std::string kContentTypesXml;
extern const std::string kRootRels;
extern const std::string kDocRels;
extern const std::string kStylesXml;
extern const std::string kNumberingXml;
extern const std::string kSettingsXml;
extern const std::string kFontTableXml;
extern const std::string kWebSettingsXml;
extern const std::string kFooterXml;  // one "{prefix}" placeholder
extern const std::string kFooterRelType;
extern const std::string kFooterContentType;
extern const std::string kImageRelType;
extern const std::string kThemeRelType;
extern const std::string kThemeContentType;
// Relationship id of a copied template theme (outside rId1..rId7 and rId100+).
extern const std::string kThemeRid;
// Lower-case extension -> content type.
const std::map<std::string, std::string>& media_content_types();

// `kFooterXml` with its placeholder filled.
std::string footer_xml(std::string_view prefix);

namespace detail {

// Writes the nine skeleton parts with the built-in templates (no footer, no
// theme); the styles gain a definition of every style document_xml refers to
// and they lack (styles.h).
void write_skeleton_files(const std::string& temp_dir, const std::string& document_xml);

// Declares word/<filename> as footer `rid` in the document relationships and
// the content types, each only when missing.
void declare_footer_part(const std::string& temp_dir, const std::string& rid, const std::string& filename);
// The same in a package in memory (which holds both parts).
void declare_footer_part(PackageParts& parts, const std::string& rid, const std::string& filename);

}  // namespace detail

// Declares word/theme/theme1.xml (relationship kThemeRid and override), each only when missing.
void declare_theme_part(const std::string& temp_dir);
void declare_theme_part(PackageParts& parts);

namespace detail {

// Writes the images of `media_map` (new relationship id -> (file name, bytes))
// into word/media under safe part names, and adds their relationships and the
// content types of every extension found in word/media. An empty map touches nothing.
void inject_media_to_package(const std::string& temp_dir, const MediaMap& media_map);
// The same in a package in memory; the image parts borrow the bytes of
// `media_map`, which must stay unchanged until the package is written.
void inject_media_to_package(PackageParts& parts, const MediaMap& media_map);

}  // namespace detail

// The part name an image file name is stored under: its base name when that is
// plain ASCII ([A-Za-z0-9_-] and one dot before an extension), else
// "image<index>.<ext>" (ext "bin" when the name has no usable extension).
std::string safe_media_name(std::string_view file_name, size_t index);

// Wraps body XML into a complete package written to `output_path`; returns the path written.
std::string wrap_xml_in_docx(const std::string& xml_content, const std::string& output_path);
// The same for a fragment whose images come from `media_map` (keyed by the ids
// the fragment uses); references are renumbered from rId8, references without
// an image are emptied.
std::string wrap_xml_in_docx_with_media(const std::string& xml_content, const std::string& output_path,
                                        const MediaMap& media_map);

// Text-file helpers of the package folder (UTF-8, no byte-order mark).
std::string read_text_file(const std::string& path);
void write_text_file(const std::string& path, std::string_view text);

}  // namespace larkspan::word_gen
