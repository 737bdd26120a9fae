// Exam package assembly: the skeleton (optionally with a template's styles and
// theme), the image hand-over, zipping and removal of the package folder.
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
  std::string err = failed ? zip_file_strerror(f) : "";
  zip_fclose(f);
  if (failed) throw Error(std::string("cannot read entry ") + name + ": " + err);
  return data;
}

}  // namespace

void ExamDocumentBuilder::write_skeleton() {
  fs::path root(*temp_dir_);
  fs::create_directories(root / "word" / "_rels");
  fs::create_directories(root / "word" / "media");
  fs::create_directories(root / "_rels");

  std::map<std::string, std::string> template_files;
  bool theme_copied = false;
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
        if (!unicode::is_valid_utf8(*data)) {
          throw ValueError(std::string("'utf-8' codec can't decode ") + name);
        }
        template_files[name] = *data;
      }
      if (auto theme = read_entry(reader.za, "word/theme/theme1.xml")) {
        fs::create_directories(root / "word" / "theme");
        std::ofstream out(root / "word" / "theme" / "theme1.xml", std::ios::binary | std::ios::trunc);
        out.write(theme->data(), static_cast<std::streamsize>(theme->size()));
        out.close();
        if (!out) throw OSError("cannot write the template theme");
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
  write_text_file((root / "[Content_Types].xml").string(), kContentTypesXml);
  write_text_file((root / "_rels" / ".rels").string(), kRootRels);
  write_text_file((root / "word" / "document.xml").string(), "");
  write_text_file((root / "word" / "_rels" / "document.xml.rels").string(), kDocRels);
  write_text_file((root / "word" / "styles.xml").string(), part("word/styles.xml", kStylesXml));
  write_text_file((root / "word" / "numbering.xml").string(), part("word/numbering.xml", kNumberingXml));
  write_text_file((root / "word" / "settings.xml").string(), part("word/settings.xml", kSettingsXml));
  write_text_file((root / "word" / "fontTable.xml").string(), part("word/fontTable.xml", kFontTableXml));
  write_text_file((root / "word" / "webSettings.xml").string(), part("word/webSettings.xml", kWebSettingsXml));
  write_text_file((root / "word" / "footer1.xml").string(), footer_xml("试卷"));
  declare_footer_part(*temp_dir_, "rId6", "footer1.xml");
  // A copied theme only takes effect when the package declares it.
  if (theme_copied) declare_theme_part(*temp_dir_);
}

void ExamDocumentBuilder::update_doc_rels() { inject_media_to_package(*temp_dir_, media_map_); }

std::pair<std::string, bool> ExamDocumentBuilder::package(const std::string& output_path) {
  return safe_write_zip(*temp_dir_, output_path, package_options);
}

void ExamDocumentBuilder::cleanup() {
  if (!temp_dir_ || temp_dir_->empty()) return;
  try {
    std::error_code ec;
    if (!fs::is_directory(fs::path(*temp_dir_), ec)) return;
    fs::remove_all(fs::path(*temp_dir_), ec);
    if (ec) log()->warn("Cleanup failed: {}", ec.message());
  } catch (const std::exception& e) {
    log()->warn("Cleanup failed: {}", e.what());
  }
}

}  // namespace larkspan::word_gen
