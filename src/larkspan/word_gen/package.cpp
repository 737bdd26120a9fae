// Exam package assembly in memory: the skeleton (optionally with a template's
// styles and theme), the image hand-over and zipping.
#include <zip.h>

#include <filesystem>
#include <fstream>

#include "larkspan/common/logging.h"
#include "larkspan/common/unicode.h"
#include "larkspan/word_gen/builder.h"
#include "larkspan/word_gen/skeleton.h"

namespace fs = std::filesystem;

namespace larkspan::word_gen {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.word_gen"); }

// Closes the template on each way out of the try block, exceptions included. Discarding is enough
// because the archive is opened read-only and has no changes to save.
struct ZipReader {
  zip_t* za = nullptr;
  ~ZipReader() {
    if (za) zip_discard(za);
  }
};

// Reads one entry; no value when the archive lacks it. Throws on a broken entry.
std::optional<std::string> read_entry(zip_t* za, const char* name) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(za, name, 0, &st) != 0) return std::nullopt;
  zip_file_t* f = zip_fopen(za, name, 0);
  if (!f) throw Error(std::string("cannot open entry ") + name + ": " + zip_strerror(za));
  std::string data;
  char buf[65536];
  zip_int64_t n;
  while ((n = zip_fread(f, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  bool failed = n < 0;
  // The message is fetched before zip_fclose, because it belongs to the entry handle that the
  // close frees.
  std::string err = failed ? zip_file_strerror(f) : "";
  zip_fclose(f);
  if (failed) throw Error(std::string("cannot read entry ") + name + ": " + err);
  return data;
}

}  // namespace

// Rebuilds the package from nothing: template parts are collected first, then each part is set
// from the template or from its built-in text. A template that cannot be opened costs only a
// warning, and the paper is still built.
void ExamDocumentBuilder::write_skeleton() {
  std::map<std::string, std::string> template_files;
  bool theme_copied = false;
  std::string template_theme;
  if (use_template_) {
    try {
      ZipReader reader;
      int zerr = 0;
      reader.za = zip_open(config.template_path.c_str(), ZIP_RDONLY, &zerr);
      if (!reader.za) {
        zip_error_t e;
        zip_error_init_with_code(&e, zerr);
        std::string msg = zip_error_strerror(&e);
        zip_error_fini(&e);
        throw Error(msg);
      }
      for (const char* name : {"word/styles.xml", "word/numbering.xml", "word/settings.xml", "word/fontTable.xml",
                               "word/webSettings.xml"}) {
        auto data = read_entry(reader.za, name);
        if (!data) {
          log()->debug("Template missing {}, using built-in default", name);
          continue;
        }
        // The check comes before the part is stored, so none of these five parts enters
        // template_files as invalid UTF-8.
        if (!unicode::is_valid_utf8(*data)) {
          throw ValueError(std::string("'utf-8' codec can't decode ") + name);
        }
        template_files[name] = *data;
      }
      // The theme has no built-in counterpart, so it is kept apart from template_files; the flag
      // is set only once its bytes are in hand, and decides below whether the part is added and
      // declared.
      if (auto theme = read_entry(reader.za, "word/theme/theme1.xml")) {
        template_theme = std::move(*theme);
        theme_copied = true;
      }
      log()->info("Template styles extracted from {} ({} parts)", config.template_path, template_files.size());
    } catch (const std::exception& e) {
      log()->warn("Failed to extract template {}: {} — falling back to built-in defaults", config.template_path,
                  e.what());
    }
  }
  auto part = [&](const char* name, const std::string& builtin) -> const std::string& {
    auto it = template_files.find(name);
    return it != template_files.end() ? it->second : builtin;
  };
  // Parts in the order of the archive: the root's, then each folder's own
  // before its subfolders'.
  package_.clear();
  package_.set("[Content_Types].xml", kContentTypesXml);
  package_.set("_rels/.rels", kRootRels);
  // The empty text reserves the part's place in the order: setting an existing name replaces its
  // bytes without moving it.
  package_.set("word/document.xml", "");
  package_.set("word/styles.xml", part("word/styles.xml", kStylesXml));
  package_.set("word/numbering.xml", part("word/numbering.xml", kNumberingXml));
  package_.set("word/settings.xml", part("word/settings.xml", kSettingsXml));
  package_.set("word/fontTable.xml", part("word/fontTable.xml", kFontTableXml));
  package_.set("word/webSettings.xml", part("word/webSettings.xml", kWebSettingsXml));
  package_.set("word/footer1.xml", footer_xml("试卷"));
  package_.set("word/_rels/document.xml.rels", kDocRels);
  // The file name given here must match the footer part set above, whose full name adds the word/
  // folder.
  detail::declare_footer_part(package_, "rId6", "footer1.xml");
  // A copied theme only takes effect when the package declares it.
  if (theme_copied) {
    package_.set("word/theme/theme1.xml", std::move(template_theme));
    declare_theme_part(package_);
  }
}

// Has to run after write_skeleton, which clears the package and would drop the images again, and
// before package writes the archive.
void ExamDocumentBuilder::update_doc_rels() { detail::inject_media_to_package(package_, media_map_); }

// Returns the path really written, and true when that is the fallback name because the wanted file
// stayed locked.
std::pair<std::string, bool> ExamDocumentBuilder::package(const std::string& output_path) {
  return detail::safe_write_zip(package_, output_path, package_options);
}

void ExamDocumentBuilder::cleanup() { package_.clear(); }

}  // namespace larkspan::word_gen
