// Exam media collection: every image reference of the paper's questions is
// resolved (question media cache, then the source bank, then the external
// map), identical images are stored once, and each gets a package id from rId100.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/word_gen/builder.h"
#include "larkspan/word_gen/parallel.h"

namespace fs = std::filesystem;

namespace larkspan::word_gen {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.word_gen"); }

// A quoted literal of the text, as a log preview shows it.
std::string quoted(const std::string& s) {
  bool has_single = s.find('\'') != std::string::npos;
  bool has_double = s.find('"') != std::string::npos;
  char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == q) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  out += q;
  return out;
}

std::string base_name(const std::string& name) {
  size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

}  // namespace

std::optional<MediaEntry> ExamDocumentBuilder::resolve_media_from_question_cache(const QuestionItem& qitem,
                                                                                  const std::string& rid) const {
  const std::string& key = qitem.key();
  if (key.empty()) return std::nullopt;
  auto it = question_media_cache_.find(key);
  if (it == question_media_cache_.end()) return std::nullopt;
  // An entry without bytes is no image: the reference falls through to the next source.
  if (const MediaEntry* e = it->second.find(rid); e && !e->second.empty()) return *e;
  return std::nullopt;
}

std::optional<MediaEntry> ExamDocumentBuilder::resolve_media_cached(const std::string& source_db,
                                                                     const std::string& rid,
                                                                     const std::string& qid) const {
  fs::path p(source_db);
  std::string ext = str::to_lower_ascii(p.extension().string());
  std::error_code ec;
  if ((ext != ".lqbx" && ext != ".stl") || !fs::exists(p, ec)) return std::nullopt;
  try {
    if (qid.empty()) return std::nullopt;
    MediaMap media = bank_media_reader(source_db, qid);
    if (const MediaEntry* e = media.find(rid)) {
      if (!e->second.empty()) return *e;
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    log()->warn("Cannot read question_media from {} (qid={}, rid={}): {}", source_db, qid, rid, e.what());
    return std::nullopt;
  }
}

std::optional<MediaEntry> ExamDocumentBuilder::fallback_resolve_from_cache(const std::string& rid) {
  (void)rid;
  if (external_media_.empty()) return std::nullopt;
  if (media_fallback_index_ >= external_media_.size()) {
    log()->warn("More image references ({}) than cached images ({})", media_fallback_index_ + 1,
                external_media_.size());
    return std::nullopt;
  }
  auto it = external_media_.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(media_fallback_index_));
  ++media_fallback_index_;
  return MediaEntry{base_name(it->first), it->second};
}

std::optional<MediaEntry> ExamDocumentBuilder::resolve_by_filename(const std::string& filename) const {
  if (external_media_.empty()) return std::nullopt;
  std::string base = base_name(filename);
  auto it = external_media_.find(base);
  if (it == external_media_.end()) return std::nullopt;
  return MediaEntry{base, it->second};
}

void ExamDocumentBuilder::collect_media() {
  compute_layout_keys();
  const size_t total = questions_.size();
  // An image is written once for the same name and bytes: the candidates are
  // the images written under that name with that size, compared byte for byte.
  std::map<std::pair<std::string, size_t>, std::vector<std::string>> written;
  // Each question's fragments parse on their own: a few threads parse them
  // all first, then the media are resolved in basket order.
  std::vector<ParsedFragments> parsed_all(total);
  prepare_xml_parser();
  run_parallel(total, total < 16 ? 1 : paper_threads(), [&](size_t i) {
    const QuestionItem& item = *questions_[i];
    ParsedFragments& parsed = parsed_all[i];
    parsed.stem = detail::extract_body_elements(item.stem_opc);
    if (!item.answer_opc.empty()) parsed.answer = detail::extract_body_elements(item.answer_opc);
    if (!item.analysis_opc.empty()) parsed.analysis = detail::extract_body_elements(item.analysis_opc);
  });
  for (size_t i = 0; i < total; ++i) {
    QuestionItem& item = *questions_[i];
    const size_t n = i + 1;
    const std::string key = layout_key(i);
    const std::string& qkey = item.key();

    const ParsedFragments& parsed = parsed_all[i];
    if (!key.empty()) parsed_elements_[key] = parsed;

    if (parsed.stem.empty()) {
      std::string label = item.number.empty() ? "#" + std::to_string(n) : item.number;
      log()->warn("Q{} ({}): stem_opc is empty or unparseable (len={}, preview={})", label, qkey,
                  unicode::length(item.stem_opc), quoted(unicode::truncate(item.stem_opc, 120)));
    }

    std::vector<ElementPtr> all = parsed.stem;
    all.insert(all.end(), parsed.answer.begin(), parsed.answer.end());
    all.insert(all.end(), parsed.analysis.begin(), parsed.analysis.end());
    RidMapping& qmap = rid_remapping_[key];

    for (const auto& elem : all) {
      for (const std::string& rid : detail::find_image_rids(*elem)) {
        if (str::starts_with(rid, "(OLE:")) continue;
        if (qmap.count(rid)) continue;
        std::optional<MediaEntry> found = resolve_media_from_question_cache(item, rid);
        if (found) {
          log()->debug("Q{}: media {} resolved from question cache", item.number, rid);
        } else {
          found = resolve_media_cached(item.source_db, rid, qkey);
        }
        if (!found && !external_media_.empty()) found = fallback_resolve_from_cache(rid);
        if (!found) {
          dead_rids_.insert(rid);
          std::error_code ec;
          bool db_exists = !item.source_db.empty() && fs::exists(fs::path(item.source_db), ec);
          auto cit = qkey.empty() ? question_media_cache_.end() : question_media_cache_.find(qkey);
          bool has_cache = cit != question_media_cache_.end();
          std::string cache_rids = "N/A";
          if (has_cache && !cit->second.empty()) {
            std::vector<std::string> ids;
            for (const auto& [r, entry] : cit->second) ids.push_back("'" + r + "'");
            cache_rids = "[" + str::join(ids, ", ") + "]";
          }
          warnings_.push_back("Q" + item.number + "（ID=" + qkey + "）: 图片引用 " + rid + " 无法解析（source_db=" +
                              (db_exists ? "存在" : "缺失") + "，cache=" + (has_cache ? "有" : "无") +
                              "，cache_rids=" + cache_rids + "）—— 该图片将在试卷中移除，请确认录入时图片已正确保存");
          continue;
        }
        std::vector<std::string>& same_shape = written[{found->first, found->second.size()}];
        auto same = std::find_if(same_shape.begin(), same_shape.end(),
                                 [&](const std::string& id) { return media_map_.find(id)->second == found->second; });
        if (same != same_shape.end()) {
          qmap[rid] = *same;
        } else {
          std::string new_id = "rId" + std::to_string(next_rid_++);
          media_map_.set(new_id, *found);
          qmap[rid] = new_id;
          same_shape.push_back(new_id);
          log()->debug("Media mapped: {} ({} bytes) -> {}", found->first, found->second.size(), new_id);
        }
      }
    }
    if (on_progress_) {
      int pct = static_cast<int>(n * 30 / total);
      on_progress_(pct, "收集媒体 " + std::to_string(n) + "/" + std::to_string(total) + "...");
    }
  }
}

}  // namespace larkspan::word_gen
