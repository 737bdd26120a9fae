#include "larkspan/worker/tasks/auto_select.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <unordered_map>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/regex.h"
#include "larkspan/common/unicode.h"
#include "larkspan/common/value.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/basket_pictures.h"
#include "larkspan/db/media.h"
#include "larkspan/db/question_query.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store_file_check.h"
#include "larkspan/db/usage.h"
#include "larkspan/word_gen/exam_options.h"
#include "larkspan/worker/tasks/task_params.h"

namespace larkspan::worker::tasks::auto_select {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = logging::get_logger("larkspan.worker");
  return log;
}

std::mutex g_rng_mu;
std::mt19937_64& rng() {
  static std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

using Key = std::pair<std::string, std::string>;  // (question id, bank path key)

std::string text(const Json& obj, const char* key) { return value::get_string(obj, key); }

std::string last_component(const std::string& path) {
  size_t pos = path.find_last_of("/\\");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// A text as a dynamic language's repr writes it ('text').
std::string quoted(const std::string& s) {
  std::string r = value::display_text(Json::array({s}));
  return r.substr(1, r.size() - 2);
}

std::string note_list(const std::vector<std::string>& notes) {
  Json arr = Json::array();
  for (size_t i = 0; i < notes.size() && i < 8; ++i) arr.push_back(notes[i]);
  return value::display_text(arr);
}

struct Candidate {
  Json row;
  std::string id;
  std::string stem_hash;  // computed once per candidate; "" without content
  size_t tested = 0;      // the held questions it was tested against (Held::size)
};

// A bank question as the basket's duplicate rule reads it (its pictures
// from `pictures`).
db::detail::BasketQuestion question_of(const Json& row, const std::string& db_path, db::ImageLookup pictures) {
  return {text(row, "id"), db_path, text(row, "content_opc"), text(row, "answer_opc"), text(row, "analysis_opc"),
          std::move(pictures)};
}

// "" for a question without content: such a question is never a content
// duplicate, as in the basket's add.
std::string stem_hash_of(const std::string& content_opc) {
  return content_opc.empty() ? std::string() : db::compute_hash(content_opc);
}

// The questions the basket holds as this run knows them, for the basket's
// one duplicate rule (db::detail::repeats_held): the items read at the
// start, then every question the run adds. Each remembers the rule that drew
// it (0: not this run's rule loop) and the basket item that holds it.
class Held {
 public:
  struct Entry {
    db::detail::BasketQuestion question;
    std::string stem_hash;
    size_t rule = 0;
    std::string item_id;
  };
  struct Found {
    const Entry* entry = nullptr;
    bool by_position = false;
    explicit operator bool() const { return entry != nullptr; }
  };

  void add(Entry e) {
    const size_t at = entries_.size();
    positions_.emplace(position(e.question.question_id, e.question.source_db), at);
    if (!e.stem_hash.empty()) by_stem_[e.stem_hash].push_back(at);
    entries_.push_back(std::move(e));
  }
  size_t size() const { return entries_.size(); }
  size_t positions() const { return positions_.size(); }
  size_t stems() const { return by_stem_.size(); }

  // The held question that the question `qid` of `source_db` is, testing
  // the entries from `from` on: the same question of the same bank first,
  // then, among those of the same stem hash, each for which `same` says so.
  Found find(const std::string& qid, const std::string& source_db, const std::string& stem_hash, size_t from,
             const std::function<bool(const Entry&)>& same) const {
    if (auto it = positions_.find(position(qid, source_db)); it != positions_.end() && it->second >= from)
      return {&entries_[it->second], true};
    if (stem_hash.empty()) return {};
    auto alike = by_stem_.find(stem_hash);
    if (alike == by_stem_.end()) return {};
    for (size_t at : alike->second) {
      if (at >= from && same(entries_[at])) return {&entries_[at], false};
    }
    return {};
  }

 private:
  // The bank key as the basket compares it (db::detail::same_bank).
  static Key position(const std::string& qid, const std::string& source_db) {
    return {qid, unicode::ascii_lower(db::norm_path_key(source_db))};
  }
  std::deque<Entry> entries_;
  std::map<Key, size_t> positions_;
  std::unordered_map<std::string, std::vector<size_t>> by_stem_;
};

// Values per question id. The id maps of a bank can be tens of thousands
// long, so they are hashed maps (an ordered JSON object looks keys up one
// by one).
using IdValues = std::unordered_map<std::string, Json>;

// Caches of one run, keyed by the bank path as the rule gives it.
struct RunCaches {
  std::map<std::string, IdValues> usage, last_used;

  IdValues fetch(std::map<std::string, IdValues>& cache, db::Bank& bank, const std::vector<std::string>& ids,
                 bool counts) {
    IdValues out;
    if (ids.empty()) return out;
    IdValues& known = cache[bank.path().string()];
    std::vector<std::string> missing;
    for (const auto& id : ids) {
      if (!known.count(id)) missing.push_back(id);
    }
    if (!missing.empty()) {
      Json got = counts ? db::get_question_usage_counts(bank, missing) : db::get_question_last_used_times(bank, missing);
      for (auto it = got.begin(); it != got.end(); ++it) known[it.key()] = it.value();
      for (const auto& id : missing) known.emplace(id, counts ? Json(0) : Json());
    }
    for (const auto& id : ids) out.emplace(id, known[id]);
    return out;
  }
};

size_t uniform_index(size_t n) {
  std::lock_guard<std::mutex> lock(g_rng_mu);
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng());
}

size_t weighted_index(const std::vector<Candidate>& pool, const IdValues& usage_counts) {
  std::vector<double> weights;
  weights.reserve(pool.size());
  for (const auto& c : pool) {
    auto it = usage_counts.find(c.id);
    int64_t uses = it != usage_counts.end() ? value::try_int(it->second).value_or(0) : 0;
    weights.push_back(1.0 / (static_cast<double>(uses) + 1.0));
  }
  std::lock_guard<std::mutex> lock(g_rng_mu);
  return std::discrete_distribution<size_t>(weights.begin(), weights.end())(rng());
}

// Seconds since the epoch of an ISO-8601 time text; no value when it does not parse.
std::optional<int64_t> parse_iso(std::string s) {
  s = Regex("Z").sub("+00:00", s);
  static const Regex re(R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,6}))?)?)?([+-]\d{2}:?\d{2})?$)");
  auto m = re.match(s);
  if (!m) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(m->str(1)) - 1900;
  tm.tm_mon = std::stoi(m->str(2)) - 1;
  tm.tm_mday = std::stoi(m->str(3));
  tm.tm_hour = m->matched(4) ? std::stoi(m->str(4)) : 0;
  tm.tm_min = m->matched(5) ? std::stoi(m->str(5)) : 0;
  tm.tm_sec = m->matched(6) ? std::stoi(m->str(6)) : 0;
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  int64_t t = static_cast<int64_t>(timegm(&tm));
  if (m->matched(8)) {  // a time without an offset is taken as UTC
    std::string off = Regex(":").sub("", m->str(8));
    int sign = off[0] == '-' ? -1 : 1;
    t -= sign * (std::stoi(off.substr(1, 2)) * 3600 + std::stoi(off.substr(3, 2)) * 60);
  }
  return t;
}

}  // namespace

std::string taken_by_text(const Json& rule_warning) {
  auto it = rule_warning.is_object() ? rule_warning.find("taken_by") : rule_warning.end();
  if (it == rule_warning.end() || !it->is_array()) return "";
  std::vector<std::string> parts;
  for (const auto& t : *it) {
    int64_t n = value::try_int(value::get_or(t, "count", Json(0))).value_or(0);
    if (n <= 0) continue;
    parts.push_back(std::to_string(n) + " 道已被规则 " + value::text_of(value::get_or(t, "rule_index", Json(0))) + " 抽取");
  }
  if (parts.empty()) return "";
  std::string out = "另有 ";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "、" : "") + parts[i];
  return out;
}

double detail::rule_points(const Json& rule) {
  auto raw = rule.is_object() ? rule.find("score_per_question") : rule.end();
  if (!rule.is_object() || raw == rule.end() || raw->is_null()) return 0.0;
  std::optional<double> v = raw->is_boolean() ? std::nullopt : value::try_float(*raw);
  return v && std::isfinite(*v) && *v > 0 ? *v : 0.0;
}

void detail::seed_random(uint64_t seed) {
  std::lock_guard<std::mutex> lock(g_rng_mu);
  rng().seed(seed);
}

bool detail::is_recently_used(const Json& last_used, int64_t threshold_days) {
  if (!last_used.is_string()) return false;
  auto t = parse_iso(last_used.get<std::string>());
  if (!t) return false;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  double days = std::floor(static_cast<double>(now - *t) / 86400.0);
  return days < static_cast<double>(threshold_days);
}

Json handle(const Json& task) {
  const auto options = word_gen::SelectionOptions::from_json(task_params(task));
  const std::string& stl_path = options.stl_path;
  const Json& rules = options.rules;
  const bool use_weight = options.use_frequency_weight;
  const bool prefer_unused = options.prioritize_recent_unused;
  const int64_t recent_days = options.recent_unused_days;
  size_t rule_count = rules.is_array() ? rules.size() : 0;
  logger()->info("Auto-selecting with {} rule(s) -> {}", rule_count, stl_path);

  if (stl_path.empty()) return Json{{"status", "error"}, {"message", "缺少 stl_path 参数"}};
  if (!value::truthy(rules) || !rules.is_array()) return Json{{"status", "error"}, {"message", "rules 不能为空"}};
  // The basket is made here when missing: only ever as a basket file, never
  // over a bank or any other file.
  try {
    db::check_basket_path(stl_path);
  } catch (const ValueError& e) {
    return Json{{"status", "error"}, {"message", e.what()}};
  }

  // One handle on the basket and one on each bank the rules name, for the
  // whole task; the banks' connections are the task's own, closed with it.
  // A bank is only ever opened, never created, should it go meanwhile.
  db::Basket basket(stl_path);
  std::map<std::string, db::Bank> banks;
  auto bank_for = [&banks](const std::string& db_path) -> db::Bank& {
    auto it = banks.find(db_path);
    if (it == banks.end()) it = banks.emplace(db_path, db::Bank::uncached(db_path, db::Bank::Open::existing)).first;
    return it->second;
  };

  db::create_basket_db(basket);
  int64_t cleared = db::clear_basket(basket);
  if (cleared > 0) logger()->info("自动组卷前清空了试题篮中 {} 道旧题", cleared);

  // What the duplicate rule reads of a bank question where it must compare
  // it with a held one: the bytes of its pictures and whether its bank holds
  // another question, each read once, when the rule asks. What cannot be
  // read counts as unknown (the rule then goes by the texts), as for an add
  // by hand.
  std::map<std::pair<std::string, std::string>, bool> bank_holds_cache;  // (bank path, question id)
  auto bank_holds = [&](const std::string& db_path, const std::string& id) {
    auto [it, fresh] = bank_holds_cache.try_emplace({db_path, id}, false);
    if (fresh) {
      try {
        it->second = db::get_question(bank_for(db_path), id).has_value();
      } catch (const std::exception&) {
        it->second = false;
      }
    }
    return it->second;
  };
  auto view_of = [&](const std::string& db_path, const std::string& id) {
    db::BankView view;
    auto media = std::make_shared<std::optional<db::QuestionMedia>>();
    view.pictures = [&bank_for, db_path, id, media](const std::string& rid) -> std::optional<std::string> {
      if (!*media) {
        try {
          *media = db::get_question_media(bank_for(db_path), id);
        } catch (const std::exception& e) {
          logger()->warn("读取源题库图片失败 (qid={}): {}", unicode::truncate(id, 12), e.what());
          media->emplace();
        }
      }
      auto it = (*media)->find(rid);
      if (it == (*media)->end()) return std::nullopt;
      return it->second.data;
    };
    view.holds = [&bank_holds, db_path](const std::string& qid) { return bank_holds(db_path, qid); };
    return view;
  };
  // A question in the basket as the rule reads it, its pictures the basket's copies.
  auto held_entry = [&](db::detail::BasketQuestion q, size_t rule, std::string item_id,
                        std::optional<std::string> stem = std::nullopt) {
    q.pictures = db::detail::basket_picture_lookup(basket.conn(), q.question_id, q.source_db);
    if (!stem) stem = stem_hash_of(q.content);
    return Held::Entry{std::move(q), std::move(*stem), rule, std::move(item_id)};
  };
  // The held question a candidate of the bank `db_path` is (tested against
  // what was held since its last test), by the basket's rule.
  auto find_held = [&](const Held& in, Candidate& c, const std::string& db_path) {
    std::optional<db::detail::BasketQuestion> question;
    db::BankView view;
    Held::Found found = in.find(c.id, db_path, c.stem_hash, c.tested, [&](const Held::Entry& e) {
      if (!question) {
        view = view_of(db_path, c.id);
        question = question_of(c.row, db_path, view.pictures);
      }
      return db::detail::repeats_held(*question, e.question, view);
    });
    c.tested = in.size();
    return found;
  };
  // Drops from a pool (order kept) every candidate the basket holds.
  auto drop_held = [&](std::vector<Candidate>& pool, const Held& in, const std::string& db_path) {
    size_t keep = 0;
    for (size_t i = 0; i < pool.size(); ++i) {
      if (find_held(in, pool[i], db_path)) continue;
      if (keep != i) pool[keep] = std::move(pool[i]);
      ++keep;
    }
    pool.resize(keep);
  };

  Held held;
  auto items = db::list_basket_items(basket);
  for (const auto& item : items) {
    held.add(held_entry({text(item, "question_id"), text(item, "source_db"), text(item, "content_opc"),
                         text(item, "answer_opc"), text(item, "analysis_opc"), {}},
                        0, text(item, "id")));
  }
  logger()->info("试题篮当前有 {} 道题，position 去重 {} 道，content 去重 {} 道", items.size(), held.positions(),
                 held.stems());

  RunCaches caches;
  std::vector<std::string> selected_ids, rule_errors;
  Json rule_warnings = Json::array();
  int64_t skipped_duplicates = 0;

  auto query_candidates = [&](const Json& rule, const std::string& db_path) {
    std::string knowledge_id = text(rule, "knowledge_id");
    std::optional<std::vector<std::string>> kps;
    if (!knowledge_id.empty()) kps = std::vector<std::string>{knowledge_id};
    Json rows = db::list_questions_by_criteria(bank_for(db_path), kps, text(rule, "question_type"), text(rule, "difficulty"));
    std::vector<Candidate> out;
    for (auto& row : rows) {
      Candidate c;
      c.id = text(row, "id");
      c.stem_hash = stem_hash_of(text(row, "content_opc"));
      c.row = std::move(row);
      out.push_back(std::move(c));
    }
    return out;
  };

  // A drawn question goes into the basket with the points of the rule that
  // drew it and, as an add by hand does, with copies of its pictures, so
  // that the basket makes the same paper wherever it goes. The basket's own
  // duplicate test reads the question's bank as the draws do.
  auto add_to_basket = [&](const Candidate& c, const std::string& db_path, double points) {
    auto column = [&](const char* key) {
      const Json& v = c.row[key];
      return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
    };
    const auto content = column("content_opc"), answer = column("answer_opc"), analysis = column("analysis_opc");
    Json answer_item = db::add_basket_item(basket, c.id, db_path, column("question_type"), content, answer, analysis,
                                           points, view_of(db_path, c.id));
    if (answer_item.value("already_in_basket", false)) return answer_item;
    const Json added = {{"question_id", c.id},
                        {"source_db", db_path},
                        {"content_opc", content.value_or("")},
                        {"answer_opc", answer.value_or("")},
                        {"analysis_opc", analysis.value_or("")}};
    db::CopiedPictures copied = db::copy_source_pictures(basket, {added}, db::PictureTake::all,
                                                         [&](const std::string& src) { return &bank_for(src); });
    for (const auto& p : copied.copied)
      logger()->info("已复制 {} 张图片到试题篮 (qid={}, source={})", p.count, unicode::truncate(c.id, 12), db_path);
    for (const auto& f : copied.failures)
      logger()->warn("复制源题库图片失败 (qid={}): {}", unicode::truncate(c.id, 12), f.error);
    return answer_item;
  };
  auto held_now = [&](const Candidate& c, const std::string& db_path, size_t rule, const Json& answer) {
    return held_entry(question_of(c.row, db_path, {}), rule, text(answer, "id"), c.stem_hash);
  };

  for (size_t idx = 0; idx < rules.size(); ++idx) {
    const Json& rule = rules[idx];
    size_t n = idx + 1;
    std::string db_path = text(rule, "db_path");
    std::string qtype = text(rule, "question_type");
    std::string diff = text(rule, "difficulty");
    int64_t count = value::to_int(value::get_or(rule, "count", Json(0)), "count");
    const double points = detail::rule_points(rule);
    if (db_path.empty() || count <= 0) {
      rule_errors.push_back("规则 " + std::to_string(n) + ": 缺少 db_path 或 count 无效");
      continue;
    }
    // A rule naming a bank file that does not exist is reported, never created.
    std::error_code ec;
    if (!fs::is_regular_file(db_path, ec)) {
      rule_errors.push_back("规则 " + std::to_string(n) + ": 题库文件不存在: " + db_path);
      continue;
    }
    auto rows = query_candidates(rule, db_path);
    const size_t matched = rows.size();
    std::vector<Candidate> pool;
    std::vector<std::string> notes;
    std::map<size_t, int64_t> taken_by;  // earlier rule -> its draws among this rule's matches
    for (auto& c : rows) {
      Held::Found found = find_held(held, c, db_path);
      if (!found) {
        pool.push_back(std::move(c));
        continue;
      }
      if (found.entry->rule > 0) ++taken_by[found.entry->rule];
      notes.push_back((found.by_position ? "pos:" : "hash:") + unicode::truncate(c.id, 12));
    }
    logger()->info("规则 {}: db={} type={} diff={} need={} candidates={} excluded={}(ex={})", n, last_component(db_path),
                   quoted(qtype.empty() ? "(all)" : qtype), quoted(diff.empty() ? "(all)" : diff), count, matched,
                   matched - pool.size(), note_list(notes));

    std::vector<std::string> pool_ids;
    for (const auto& c : pool) pool_ids.push_back(c.id);
    IdValues usage_counts;
    if (use_weight && !pool.empty()) {
      usage_counts = caches.fetch(caches.usage, bank_for(db_path), pool_ids, true);
      logger()->info("规则 {}: 已加载 {} 道题目的使用频率数据用于加权", n, usage_counts.size());
    }
    std::vector<Candidate> not_recent, recent;
    if (prefer_unused && recent_days > 0 && !pool.empty()) {
      IdValues last = caches.fetch(caches.last_used, bank_for(db_path), pool_ids, false);
      for (const auto& c : pool) {
        auto it = last.find(c.id);
        (detail::is_recently_used(it != last.end() ? it->second : Json(), recent_days) ? recent : not_recent).push_back(c);
      }
      logger()->info("规则 {}: 近期未使用优先（{}天）, 未使用组 {}题, 已使用组 {}题", n, recent_days, not_recent.size(),
                     recent.size());
    }
    std::vector<Candidate> active = !not_recent.empty() ? not_recent : pool;
    std::vector<Candidate> fallback = recent;

    int64_t rule_selected = 0, attempts = 0, max_attempts = count * 3;
    while (rule_selected < count && (!active.empty() || !fallback.empty()) && attempts < max_attempts) {
      ++attempts;
      if (active.empty() && !fallback.empty()) {
        active.swap(fallback);
        fallback.clear();
        logger()->info("规则 {}: 未使用组已抽完，切换到已使用组 {} 题", n, active.size());
      }
      drop_held(active, held, db_path);
      if (active.empty()) continue;
      size_t pick = use_weight && !usage_counts.empty() ? weighted_index(active, usage_counts) : uniform_index(active.size());
      Candidate chosen = std::move(active[pick]);
      active.erase(active.begin() + static_cast<long>(pick));
      try {
        Json answer = add_to_basket(chosen, db_path, points);
        if (answer.value("already_in_basket", false)) {
          ++skipped_duplicates;
          logger()->info("规则 {} 题目 {} 已在试题篮中（db 层拦截），跳过", n, chosen.id);
          continue;
        }
        selected_ids.push_back(chosen.id);
        held.add(held_now(chosen, db_path, n, answer));
        ++rule_selected;
      } catch (const std::exception& e) {
        logger()->error("规则 {} 添加题目 {} 失败: {}", n, chosen.id, e.what());
      }
    }
    if (rule_selected < count) {
      logger()->warn("规则 {}: 实际抽到 {}/{} 题（候选池不足或全部被排除）", n, rule_selected, count);
      Json taken = Json::array();
      for (const auto& [by, k] : taken_by) taken.push_back(Json{{"rule_index", by}, {"count", k}});
      rule_warnings.push_back(Json{{"rule_index", n},
                                   {"db", last_component(db_path)},
                                   {"question_type", qtype.empty() ? "全部题型" : qtype},
                                   {"expected", count},
                                   {"actual", rule_selected},
                                   {"shortage", count - rule_selected},
                                   {"matched", matched},
                                   {"taken_by", taken}});
    }
  }
  logger()->info("Auto-select complete: {} questions selected, {} duplicates skipped", selected_ids.size(),
                 skipped_duplicates);

  // Duplicate sweep over the whole basket by the same rule; of each group
  // the lowest position stays. Whether a bank holds a question is asked of
  // the rules' banks only (of any other bank it is unknown).
  auto rule_bank_of = [&](const std::string& source_db) -> std::optional<std::string> {
    for (const auto& rule : rules) {
      std::string p = text(rule, "db_path");
      if (!p.empty() && db::detail::same_bank(p, source_db)) return p;
    }
    return std::nullopt;
  };
  Held seen;
  int64_t post_dup_count = 0;
  std::set<std::string> removed_qids;
  for (const auto& item : db::list_basket_items(basket)) {
    std::string item_id = text(item, "id");
    std::string qid = text(item, "question_id");
    std::string src = text(item, "source_db");
    Held::Entry entry = held_entry({qid, src, text(item, "content_opc"), text(item, "answer_opc"),
                                    text(item, "analysis_opc"), {}},
                                   0, item_id);
    db::BankView view;
    view.pictures = entry.question.pictures;
    if (auto bank = rule_bank_of(src)) {
      view.holds = [&bank_holds, p = *bank](const std::string& id) { return bank_holds(p, id); };
    }
    Held::Found found = seen.find(qid, src, entry.stem_hash, 0, [&](const Held::Entry& e) {
      return db::detail::repeats_held(entry.question, e.question, view);
    });
    if (found && found.by_position) {
      logger()->warn("后验检查发现 position 重复: qid={} src={} (保留{}, 删除{})", unicode::truncate(qid, 20),
                     db::norm_path_key(src), unicode::truncate(found.entry->item_id, 8), unicode::truncate(item_id, 8));
    } else if (found) {
      std::string hash = unicode::strip(text(item, "content_hash"));
      logger()->warn("后验检查发现 content 重复: hash={} (保留{}, 删除{} qid={})",
                     unicode::truncate(hash.empty() ? entry.stem_hash : hash, 12),
                     unicode::truncate(found.entry->item_id, 8), unicode::truncate(item_id, 8),
                     unicode::truncate(qid, 20));
    }
    if (found) {
      removed_qids.insert(qid);
      try {
        if (db::remove_basket_item(basket, item_id)) ++post_dup_count;
      } catch (const std::exception& e) {
        logger()->error("后验清理重复项失败: {}", e.what());
      }
    } else {
      seen.add(std::move(entry));
    }
  }
  if (!removed_qids.empty()) {
    size_t before = selected_ids.size();
    std::vector<std::string> kept;
    std::set<std::string> once;
    for (const auto& id : selected_ids) {
      if (removed_qids.count(id) || !once.insert(id).second) continue;
      kept.push_back(id);
    }
    selected_ids = kept;
    logger()->info("后验清理后 selected_ids 从 {} 降为 {}（移除 {} 个被删项）", before, selected_ids.size(),
                   before - selected_ids.size());
  }

  // Top-up: replace the removed items from the first rules that still have candidates.
  if (post_dup_count > 0) {
    logger()->warn("后验清理了 {} 个重复篮项；此现象说明前置去重存在漏洞，请排查", post_dup_count);
    int64_t replenished = 0;
    for (const auto& rule : rules) {
      if (replenished >= post_dup_count) break;
      std::string db_path = text(rule, "db_path");
      int64_t count = value::try_int(value::get_or(rule, "count", Json(0))).value_or(0);
      std::error_code ec;
      if (db_path.empty() || count <= 0 || !fs::is_regular_file(db_path, ec)) continue;
      std::vector<Candidate> pool = query_candidates(rule, db_path);
      drop_held(pool, seen, db_path);
      IdValues counts;
      if (use_weight && !pool.empty()) {
        std::vector<std::string> ids;
        for (const auto& c : pool) ids.push_back(c.id);
        counts = caches.fetch(caches.usage, bank_for(db_path), ids, true);
      }
      while (replenished < post_dup_count && !pool.empty()) {
        drop_held(pool, seen, db_path);
        if (pool.empty()) break;
        size_t pick = use_weight && !counts.empty() ? weighted_index(pool, counts) : uniform_index(pool.size());
        Candidate chosen = std::move(pool[pick]);
        pool.erase(pool.begin() + static_cast<long>(pick));
        try {
          Json answer = add_to_basket(chosen, db_path, detail::rule_points(rule));
          if (answer.value("already_in_basket", false)) continue;
          selected_ids.push_back(chosen.id);
          seen.add(held_now(chosen, db_path, 0, answer));
          ++replenished;
        } catch (const std::exception& e) {
          logger()->error("回补题目 {} 失败: {}", chosen.id, e.what());
        }
      }
    }
    if (replenished > 0) logger()->info("回补了 {} 道题", replenished);
  }

  std::string message = "已自动抽取 " + std::to_string(selected_ids.size()) + " 道题目";
  if (skipped_duplicates > 0) message += "（跳过 " + std::to_string(skipped_duplicates) + " 道重复题）";
  if (!rule_warnings.empty()) {
    int64_t shortage = 0;
    for (const auto& w : rule_warnings) shortage += w["shortage"].get<int64_t>();
    message += "，" + std::to_string(rule_warnings.size()) + " 条规则候选不足（共缺 " + std::to_string(shortage) + " 题）";
  }
  if (!rule_errors.empty()) message += "，" + std::to_string(rule_errors.size()) + " 条规则有问题";

  Json result = Json::object();
  result["status"] = "done";
  result["message"] = message;
  result["selected_count"] = selected_ids.size();
  result["selected_ids"] = selected_ids;
  result["skipped_duplicates"] = skipped_duplicates;
  result["rule_errors"] = rule_errors.empty() ? Json() : Json(rule_errors);
  result["rule_warnings"] = rule_warnings.empty() ? Json() : rule_warnings;
  return result;
}

}  // namespace larkspan::worker::tasks::auto_select
