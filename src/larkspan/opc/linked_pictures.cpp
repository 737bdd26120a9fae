/*
 * Brings pictures that a document only links to into the parse result. For each question the
 * linked relationship ids are collected from its fragments, each target is resolved to a local
 * path and read, and the bytes go into the media map while the id's relationship is redirected to
 * the new entry. A picture that cannot be had becomes a warning on each question that uses it. The
 * second bind_linked_pictures does the same for a ready list of ids and targets, without warnings.
 */
#include "larkspan/opc/linked_pictures.h"

#include <map>
#include <set>

#include "larkspan/common/logging.h"
#include "larkspan/common/regex.h"
#include "larkspan/common/strings.h"
#include "larkspan/platform/read_file.h"

namespace fs = std::filesystem;

namespace larkspan::opc {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.opc"); }

bool starts_with_bytes(const std::string& b, std::string_view head, size_t at = 0) {
  // The length is tested first because substr throws when at lies beyond the end; a short file is
  // simply no match.
  return b.size() >= at + head.size() && std::string_view(b).substr(at, head.size()) == head;
}

// Whether the bytes are a picture of a kind Word shows.
bool is_picture(const std::string& b) {
  using namespace std::string_view_literals;
  // The sv suffix matters for signatures with zero bytes: it keeps the full length, where a plain
  // C string would end at the first zero. RIFF is a container for other formats too, so WEBP must
  // also stand at offset 8.
  return starts_with_bytes(b, "\x89PNG\r\n\x1a\n"sv) || starts_with_bytes(b, "\xFF\xD8\xFF"sv) ||
         starts_with_bytes(b, "GIF87a"sv) || starts_with_bytes(b, "GIF89a"sv) ||
         (starts_with_bytes(b, "BM"sv) && b.size() > 26) || starts_with_bytes(b, "II*\0"sv) ||
         starts_with_bytes(b, "MM\0*"sv) || (starts_with_bytes(b, "RIFF"sv) && starts_with_bytes(b, "WEBP"sv, 8)) ||
         (starts_with_bytes(b, "\x01\0\0\0"sv) && starts_with_bytes(b, " EMF"sv, 40)) ||
         starts_with_bytes(b, "\xD7\xCD\xC6\x9A"sv) || starts_with_bytes(b, "\x01\0\x09\0"sv) ||
         starts_with_bytes(b, "\x02\0\x09\0"sv);
}

// The local path a link target names, or no value (another scheme).
std::optional<fs::path> local_path(std::string_view target, const fs::path& base_folder) {
  std::string t(target);
  const std::string lowered = str::to_lower_ascii(t);
  if (lowered.starts_with("file:")) {
    std::string rest = t.substr(5);
    if (rest.starts_with("//")) {
      rest = rest.substr(2);
      const size_t slash = rest.find('/');
      const std::string host = str::to_lower_ascii(rest.substr(0, slash));
      if (!host.empty() && host != "localhost") return std::nullopt;  // a file of another machine
      rest = slash == std::string::npos ? std::string() : rest.substr(slash);
    }
    // Decoding after the host is split off keeps an encoded slash from changing where the host
    // ends.
    std::string path = str::percent_decode(rest);
    if (path.empty() || path.front() != '/') return std::nullopt;
    return fs::path(path);
  }
  // Any other scheme (http:, https:, a drive letter "C:" of another system)
  // is not a file here.
  static const Regex scheme(R"re(^[A-Za-z][A-Za-z0-9+.\-]*:)re");
  if (scheme.search(t)) return std::nullopt;
  // With the base folder /d, "img\a%20b.png" becomes "/d/img/a b.png". Backslashes are replaced
  // after decoding, so an encoded one becomes a separator too.
  std::string path = str::percent_decode(t);
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.empty()) return std::nullopt;
  if (path.front() == '/') return fs::path(path);
  // Without a base folder a relative target is refused; otherwise it would be looked up in the
  // process's current directory.
  if (base_folder.empty()) return std::nullopt;
  return base_folder / path;
}

std::string question_label(size_t index, const ParsedQuestion& q) {
  // The index counts from 0 and the label from 1: index 2 with number "5" gives "第 3 题（#5）".
  return "第 " + std::to_string(index + 1) + " 题" + (q.number.empty() ? "" : "（#" + q.number + "）");
}

// Binds one linked id; false when its picture is not to be had.
bool bind_one(const std::string& rid, const std::string& target, const fs::path& base_folder, MediaMap& media,
              RelsMap& rels) {
  auto bytes = read_linked_picture(target, base_folder);
  // Returning before either map is touched leaves the id's old relationship in place when the
  // picture cannot be read.
  if (!bytes) return false;
  const std::string name = linked_picture_name(rid, target);
  media.set(name, std::move(*bytes));
  rels.set(rid, "media/" + name);
  log()->info("链接图片已读取: {} -> {}", rid, target);
  return true;
}

}  // namespace

std::vector<std::string> picture_relationship_ids(std::string_view fragment, bool linked_only) {
  std::vector<std::string> out;
  // A cheap way out: the pattern below cannot match without "r:".
  if (fragment.find("r:") == std::string_view::npos) return out;
  // The lookbehind rejects "r:" as the tail of a longer name, such as "wr:id". Group 2 holds a
  // double-quoted value and group 3 a single-quoted one.
  static const Regex attr(R"re((?<![\w:.\-])r:(embed|link|id)\s*=\s*(?:"([^"]*)"|'([^']*)'))re");
  static const Regex name(R"re(^[\p{L}_][\p{L}\p{N}\p{M}_.\-\x{B7}]*$)re");
  std::set<std::string> seen;
  for (const Match& m : attr.find_all(fragment)) {
    const std::string_view kind = m.group(1);
    if (linked_only && kind != "link") continue;
    if (kind == "id") {
      // Only a VML picture's r:id names a picture (a hyperlink's, an
      // embedded object's or a chart's does not).
      const size_t lt = fragment.rfind('<', m.start());
      if (lt == std::string_view::npos) continue;
      std::string_view tag = fragment.substr(lt + 1, m.start() - lt - 1);
      const size_t end = tag.find_first_of(" \t\r\n/>");
      tag = tag.substr(0, end);
      const size_t colon = tag.find(':');
      // The tag name is cut out between the last '<' and the attribute and compared without its
      // prefix, so "v:imagedata" counts as "imagedata".
      if ((colon == std::string_view::npos ? tag : tag.substr(colon + 1)) != "imagedata") continue;
    }
    std::string id = m.matched(2) ? m.str(2) : m.str(3);
    // The value must have the form of an XML name without a colon, which also drops empty values.
    if (!name.search(id)) continue;
    // The set removes repeats while the vector keeps the order of first appearance.
    if (seen.insert(id).second) out.push_back(std::move(id));
  }
  return out;
}

std::optional<std::string> read_linked_picture(std::string_view target, const fs::path& base_folder) {
  auto path = local_path(target, base_folder);
  if (!path) return std::nullopt;
  std::error_code ec;
  // The error_code overloads do not throw on file system errors, so a missing file, a folder or a
  // refused access ends as no value.
  if (!fs::is_regular_file(*path, ec)) return std::nullopt;
  const auto size = fs::file_size(*path, ec);
  // The size is tested before reading, so an oversized file is not loaded, and again on the bytes,
  // since the file may change in between. The kind is decided by the leading bytes, not by the
  // extension.
  if (ec || size == 0 || size > kLinkedPictureLimit) return std::nullopt;
  auto bytes = platform::read_file(*path);
  if (!bytes || bytes->empty() || bytes->size() > kLinkedPictureLimit || !is_picture(*bytes)) return std::nullopt;
  return bytes;
}

std::string linked_picture_name(std::string_view rid, std::string_view target) {
  std::string base = safe_media_name(last_segment(str::percent_decode(target)));
  std::string id = safe_media_name(rid);
  // The id is part of the name because links to different folders may end in the same file name.
  return "linked_" + id + "_" + (base.empty() ? std::string("picture") : base);
}

void bind_linked_pictures(ParseResult& result, const fs::path& base_folder) {
  // Lasts across all questions, because bind_one replaces the relationship's target: a second
  // attempt for the same id would look for the new "media/linked_..." name on disk. Failures are
  // remembered too and not tried again.
  std::map<std::string, bool> bound;  // id -> picture found
  for (size_t i = 0; i < result.questions.size(); ++i) {
    const ParsedQuestion& q = result.questions[i];
    // The set merges the four fragments, so a picture found in more than one of them is handled
    // once per question.
    std::set<std::string> ids;
    for (const std::string* f : {&q.full_opc, &q.stem_opc, &q.answer_opc, &q.analysis_opc})
      for (std::string& id : picture_relationship_ids(*f, true)) ids.insert(std::move(id));
    std::set<std::string> missing_targets;
    for (const std::string& rid : ids) {
      const std::string* target = result.rels_map.find(rid);
      if (!target || target->empty()) continue;  // no relationship: nothing to read
      auto it = bound.find(rid);
      // An r:link always names a file outside the package, whatever the
      // last segment of its target shares with a picture inside it.
      if (it == bound.end())
        it = bound.emplace(rid, bind_one(rid, *target, base_folder, result.media_map, result.rels_map)).first;
      // Also reached for an id that failed under an earlier question, so this question gets its
      // own warning. Ids that share a target give one warning together.
      if (!it->second) missing_targets.insert(*target);
    }
    for (const std::string& target : missing_targets)
      result.warnings.push_back(question_label(i, q) + "的链接图片未找到：" + target + "（导入后不显示）");
  }
}

void bind_linked_pictures(const std::vector<std::pair<std::string, std::string>>& external_images,
                          const fs::path& base_folder, MediaMap& media_map, RelsMap& rels_map) {
  // The result of bind_one is ignored: a picture that cannot be read leaves both maps as they
  // were, and the loop goes on with the next pair.
  for (const auto& [rid, target] : external_images) bind_one(rid, target, base_folder, media_map, rels_map);
}

}  // namespace larkspan::opc
