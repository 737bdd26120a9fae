// Exam media collection: every image reference of the paper's questions is
// resolved (question media cache, then the source bank, then the external
// map), identical images are stored once, and each gets a package id from rId100.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <vector>

#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/opc/fragment_text.h"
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

// Where each picture of a question is seen, in document order: its part
// (题干, 答案, 解析) and its place among that part's pictures, counted from 1.
using PicturePlaces = std::map<std::string, std::vector<std::pair<const char*, size_t>>>;
PicturePlaces picture_places(const ParsedFragments& parsed) {
  PicturePlaces out;
  const std::pair<const char*, const std::vector<ElementPtr>*> parts[] = {
      {"题干", &parsed.stem}, {"答案", &parsed.answer}, {"解析", &parsed.analysis}};
  for (const auto& [part, elems] : parts) {
    size_t ordinal = 0;
    for (const auto& elem : *elems)
      for (const std::string& rid : detail::find_image_rids(*elem))
        if (!str::starts_with(rid, "(OLE:")) out[rid].emplace_back(part, ++ordinal);
  }
  return out;
}

// What a teacher reads of a picture the paper could not take: which question
// (its type and the start of its stem), which picture (the part of the
// question and its place there) and why, with the picture's id at the end
// for whoever looks into it. `held` is what was found of the question's
// pictures in its bank or basket, if anything.
std::string missing_picture_note(const QuestionItem& item, const char* part, size_t ordinal, const std::string& rid,
                                 const MediaMap* held) {
  const std::string who = detail::question_label(item);
  const std::string bank = "源题库“" + base_name(item.source_db) + "”";
  std::error_code ec;
  std::string why;
  if (const MediaEntry* e = held ? held->find(rid) : nullptr; e && e->second.empty()) {
    why = "这张图片保存的数据是空的";
  } else if (item.source_db.empty()) {
    why = "这道题没有记下来源题库，试题篮中也没有这张图片的副本";
  } else if (!fs::exists(fs::path(item.source_db), ec)) {
    why = bank + "已不在（已删除或移到了别处），试题篮中也没有这张图片的副本";
  } else if (held) {
    why = bank + "和试题篮中都没有这张图片（录入时可能未能保存）";
  } else {
    why = bank + "中已没有这道题的图片（题目可能已从题库删除），试题篮中也没有副本";
  }
  return who + "的" + part + "中第 " + std::to_string(ordinal) + " 张图片未能放入试卷：" + why +
         "，已从试卷中移除（图片编号 " + rid + "）";
}

}  // namespace

std::string detail::question_label(const QuestionItem& item) {
  std::string stem = opc::extract_opc_text(item.stem_opc);
  std::replace(stem.begin(), stem.end(), '\n', ' ');
  stem = unicode::strip(stem);
  if (unicode::length(stem) > 24) stem = unicode::truncate(stem, 24) + "…";
  std::string who = stem.empty() ? std::string("一道没有题干文字的题") : "题目“" + stem + "”";
  if (!item.question_type.empty()) {
    const std::string* cn = type_cn_label(item.question_type);
    who += "（" + (cn ? *cn : item.question_type) + "）";
  }
  return who;
}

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
    PicturePlaces places;               // made when a picture is missing
    std::map<std::string, size_t> told;  // missing pictures told of, by id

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
          auto cit = qkey.empty() ? question_media_cache_.end() : question_media_cache_.find(qkey);
          const MediaMap* held = cit != question_media_cache_.end() ? &cit->second : nullptr;
          // A picture named twice is told of at each place.
          if (places.empty()) places = picture_places(parsed);
          const auto& seen = places[rid];
          const size_t k = std::min(told[rid]++, seen.empty() ? 0 : seen.size() - 1);
          warnings_.push_back(seen.empty() ? missing_picture_note(item, "题目", 1, rid, held)
                                           : missing_picture_note(item, seen[k].first, seen[k].second, rid, held));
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
