// Task handler of "auto_select": empties the basket, then fills it with
// questions drawn at random from banks by a list of selection rules
// (bank, knowledge point, type, difficulty, count), leaving out what the
// basket already holds, optionally weighting by use count and preferring
// questions not used recently; finally sweeps the basket for duplicates and
// draws replacements. What counts as held is the basket's own duplicate rule
// (db::detail::repeats_held): the same question of the same bank, or the
// same question by its texts, formulas and pictures, where two questions one
// bank holds side by side are always two. Each drawn question is stored with
// its rule's points per question and with copies of its pictures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "larkspan/common/json.h"

namespace larkspan::worker::tasks::auto_select {

Json handle(const Json& task);

// What a rule's shortage record says about the questions earlier rules took
// from its matches: "另有 3 道已被规则 1 抽取" ("、" between several rules),
// or "" when no earlier rule took any.
std::string taken_by_text(const Json& rule_warning);

namespace detail {

// The points per question a rule gives the questions it draws: its
// "score_per_question" as a number; absent, not a number, not finite or not
// above 0 gives 0 (no points).
double rule_points(const Json& rule);

// The generator is seeded from the system at start; tests fix the seed.
void seed_random(uint64_t seed);

// True when `last_used` (stored time text) lies fewer than `threshold_days`
// whole days before now. No value, or text that is not a time: false.
bool is_recently_used(const Json& last_used, int64_t threshold_days);

}  // namespace detail

}  // namespace larkspan::worker::tasks::auto_select
