#include "larkspan/plugin/lua_patterns.h"

#include <lua.hpp>

#include <cstddef>
#include <cstring>

#include "larkspan/plugin/lua_state.h"

// Written in the plain style of a Lua C library: a Lua error may unwind any
// frame of these functions, so none of them holds a C++ object that needs
// destroying.

namespace larkspan::plugin::lua {
namespace {

constexpr int kMaxCaptures = 32;
constexpr ptrdiff_t kCapUnfinished = -1;
constexpr ptrdiff_t kCapPosition = -2;
constexpr int kMaxMatchDepth = 200;  // nesting of the matcher's own recursion
constexpr char kEsc = '%';
constexpr const char* kSpecials = "^$*+?.([%-";

struct MatchState {
  const char* src_init;  // the subject
  const char* src_end;
  const char* p_end;  // end of the pattern
  lua_State* L;
  int matchdepth;
  int level;  // captures started so far
  unsigned steps;  // countdown to the next look at the deadline
  struct {
    const char* init;
    ptrdiff_t len;
  } capture[kMaxCaptures];
};

unsigned char uchar(char c) { return static_cast<unsigned char>(c); }

[[gnu::noinline, gnu::cold]] void look(MatchState* ms) {
  ms->steps = StepBudget::kStepsPerLook;
  StepBudget{ms->L}.look();
}

// Counts `cost` steps of matching; every so often a look at the deadline.
// The matcher is charged where it enters match() (by the length of the
// pattern still to match, a frame walks it once at most) and after each
// scan over the subject, so its inner loops stay as they are in Lua.
inline void charge(MatchState* ms, size_t cost) {
  if (cost >= ms->steps) look(ms);
  else ms->steps -= static_cast<unsigned>(cost);
}

size_t scan_cost(ptrdiff_t n) { return static_cast<size_t>(n) >> 10; }

void prepstate(MatchState* ms, lua_State* L, const char* s, size_t ls, const char* p, size_t lp) {
  ms->L = L;
  ms->matchdepth = kMaxMatchDepth;
  ms->src_init = s;
  ms->src_end = s + ls;
  ms->p_end = p + lp;
  ms->steps = StepBudget::kStepsPerLook;
  ms->level = 0;
}

void reprepstate(MatchState* ms) { ms->level = 0; }

// A position argument as Lua reads one: negative counts from the end.
size_t posrelat_start(lua_Integer pos, size_t len) {
  if (pos > 0) return static_cast<size_t>(pos);
  if (pos == 0) return 1;
  if (pos < -static_cast<lua_Integer>(len)) return 1;
  return len + static_cast<size_t>(pos) + 1;
}

int check_capture(MatchState* ms, int l) {
  l -= '1';
  if (l < 0 || l >= ms->level || ms->capture[l].len == kCapUnfinished)
    return luaL_error(ms->L, "invalid capture index %%%d", l + 1);
  return l;
}

int capture_to_close(MatchState* ms) {
  int level = ms->level;
  for (level--; level >= 0; level--)
    if (ms->capture[level].len == kCapUnfinished) return level;
  return luaL_error(ms->L, "invalid pattern capture");
}

const char* class_end(MatchState* ms, const char* p) {
  switch (*p++) {
    case kEsc: {
      if (p == ms->p_end) luaL_error(ms->L, "malformed pattern (ends with '%%')");
      return p + 1;
    }
    case '[': {
      if (*p == '^') p++;
      do {  // look for a ']'
        if (p == ms->p_end) luaL_error(ms->L, "malformed pattern (missing ']')");
        if (*(p++) == kEsc && p < ms->p_end) p++;  // skip escapes (e.g. '%]')
      } while (*p != ']');
      return p + 1;
    }
    default: return p;
  }
}

// Character classes as the C locale has them (the one plug-in code runs
// with: it cannot change the locale), from a table: the library's
// functions are calls into the C library from C++.
enum ClassBit : unsigned char {
  kAlpha = 1, kCntrl = 2, kDigit = 4, kGraph = 8, kLower = 16, kPunct = 32, kSpace = 64, kUpper = 128,
};

struct ClassTable {
  unsigned char bits[256] = {};
  bool xdigit[256] = {};
  ClassTable() {
    for (int c = 0; c < 128; ++c) {
      unsigned char b = 0;
      bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
      if (upper || lower) b |= kAlpha;
      if (upper) b |= kUpper;
      if (lower) b |= kLower;
      if (digit) b |= kDigit;
      if (c < 32 || c == 127) b |= kCntrl;
      if (c == ' ' || (c >= '\t' && c <= '\r')) b |= kSpace;
      if (c > 32 && c < 127) b |= kGraph;
      if (c > 32 && c < 127 && !upper && !lower && !digit) b |= kPunct;
      bits[c] = b;
      xdigit[c] = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
  }
};

const ClassTable kClasses;

bool match_class(int c, int cl) {
  const unsigned char bits = kClasses.bits[c & 0xff];
  bool res;
  switch (cl | 0x20) {  // the class letter in lower case
    case 'a': res = bits & kAlpha; break;
    case 'c': res = bits & kCntrl; break;
    case 'd': res = bits & kDigit; break;
    case 'g': res = bits & kGraph; break;
    case 'l': res = bits & kLower; break;
    case 'p': res = bits & kPunct; break;
    case 's': res = bits & kSpace; break;
    case 'u': res = bits & kUpper; break;
    case 'w': res = bits & (kAlpha | kDigit); break;
    case 'x': res = kClasses.xdigit[c & 0xff]; break;
    default: return cl == c;
  }
  if (cl >= 'A' && cl <= 'Z') res = !res;
  return res;
}

bool match_bracket_class(int c, const char* p, const char* ec) {
  bool sig = true;
  if (*(p + 1) == '^') {
    sig = false;
    p++;  // skip the '^'
  }
  while (++p < ec) {
    if (*p == kEsc) {
      p++;
      if (match_class(c, uchar(*p))) return sig;
    } else if (*(p + 1) == '-' && (p + 2 < ec)) {
      p += 2;
      if (uchar(*(p - 2)) <= c && c <= uchar(*p)) return sig;
    } else if (uchar(*p) == c) {
      return sig;
    }
  }
  return !sig;
}

bool single_match(MatchState* ms, const char* s, const char* p, const char* ep) {
  if (s >= ms->src_end) return false;
  int c = uchar(*s);
  switch (*p) {
    case '.': return true;  // matches any char
    case kEsc: return match_class(c, uchar(*(p + 1)));
    case '[': return match_bracket_class(c, p, ep - 1);
    default: return uchar(*p) == c;
  }
}

const char* match(MatchState* ms, const char* s, const char* p);

const char* match_balance(MatchState* ms, const char* s, const char* p) {
  if (p >= ms->p_end - 1) luaL_error(ms->L, "malformed pattern (missing arguments to '%%b')");
  if (s >= ms->src_end || *s != *p) return nullptr;
  int b = *p;
  int e = *(p + 1);
  int cont = 1;
  const char* start = s;
  while (++s < ms->src_end) {
    if (*s == e) {
      if (--cont == 0) {
        charge(ms, scan_cost(s - start));
        return s + 1;
      }
    } else if (*s == b) {
      cont++;
    }
  }
  charge(ms, scan_cost(s - start));
  return nullptr;  // string ends out of balance
}

// What one single_match of the item at p..ep may walk: a bracket class's
// length, one step for anything else.
ptrdiff_t item_cost(const char* p, const char* ep) { return *p == '[' ? ep - p : 1; }

const char* max_expand(MatchState* ms, const char* s, const char* p, const char* ep) {
  ptrdiff_t i = 0;  // counts maximum expand for item
  const ptrdiff_t each = item_cost(p, ep);
  ptrdiff_t walked = 0;  // not yet charged
  while (single_match(ms, s + i, p, ep)) {
    i++;
    // A long class is charged as it goes: a million-character class over
    // a million characters would otherwise run long before its charge.
    if ((walked += each) >= (ptrdiff_t{1} << 20)) {
      charge(ms, scan_cost(walked));
      walked = 0;
    }
  }
  charge(ms, scan_cost(walked));
  // keeps trying to match with the maximum repetitions
  while (i >= 0) {
    const char* res = match(ms, (s + i), ep + 1);
    if (res) return res;
    i--;  // else didn't match; reduce 1 repetition to try again
  }
  return nullptr;
}

const char* min_expand(MatchState* ms, const char* s, const char* p, const char* ep) {
  for (;;) {
    const char* res = match(ms, s, ep + 1);
    if (res != nullptr) return res;
    if (!single_match(ms, s, p, ep)) return nullptr;
    charge(ms, scan_cost(item_cost(p, ep)));
    s++;  // try with one more repetition
  }
}

const char* start_capture(MatchState* ms, const char* s, const char* p, ptrdiff_t what) {
  int level = ms->level;
  if (level >= kMaxCaptures) luaL_error(ms->L, "too many captures");
  ms->capture[level].init = s;
  ms->capture[level].len = what;
  ms->level = level + 1;
  const char* res = match(ms, s, p);
  if (res == nullptr) ms->level--;  // undo capture
  return res;
}

const char* end_capture(MatchState* ms, const char* s, const char* p) {
  int l = capture_to_close(ms);
  ms->capture[l].len = s - ms->capture[l].init;  // close capture
  const char* res = match(ms, s, p);
  if (res == nullptr) ms->capture[l].len = kCapUnfinished;  // undo capture
  return res;
}

const char* match_capture(MatchState* ms, const char* s, int l) {
  l = check_capture(ms, l);
  size_t len = static_cast<size_t>(ms->capture[l].len);
  if (static_cast<size_t>(ms->src_end - s) >= len && std::memcmp(ms->capture[l].init, s, len) == 0) return s + len;
  return nullptr;
}

const char* match(MatchState* ms, const char* s, const char* p) {
  if (ms->matchdepth-- == 0) luaL_error(ms->L, "pattern too complex");
  charge(ms, 1 + scan_cost(ms->p_end - p));
init:  // using goto to optimize tail recursion
  if (p != ms->p_end) {
    switch (*p) {
      case '(': {  // start capture
        if (*(p + 1) == ')') s = start_capture(ms, s, p + 2, kCapPosition);
        else s = start_capture(ms, s, p + 1, kCapUnfinished);
        break;
      }
      case ')': {  // end capture
        s = end_capture(ms, s, p + 1);
        break;
      }
      case '$': {
        if ((p + 1) != ms->p_end) goto dflt;  // not the last char: a plain '$'
        s = (s == ms->src_end) ? s : nullptr;  // check end of string
        break;
      }
      case kEsc: {  // escaped sequences not in the format class[*+?-]?
        switch (*(p + 1)) {
          case 'b': {  // balanced string?
            s = match_balance(ms, s, p + 2);
            if (s != nullptr) {
              p += 4;
              goto init;
            }
            break;
          }
          case 'f': {  // frontier?
            p += 2;
            if (*p != '[') luaL_error(ms->L, "missing '[' after '%%f' in pattern");
            const char* ep = class_end(ms, p);  // points to what is next
            char previous = (s == ms->src_init) ? '\0' : *(s - 1);
            char current = (s < ms->src_end) ? *s : '\0';
            if (!match_bracket_class(uchar(previous), p, ep - 1) && match_bracket_class(uchar(current), p, ep - 1)) {
              p = ep;
              goto init;
            }
            s = nullptr;  // match failed
            break;
          }
          case '0': case '1': case '2': case '3': case '4':
          case '5': case '6': case '7': case '8': case '9': {  // capture results (%0-%9)?
            s = match_capture(ms, s, uchar(*(p + 1)));
            if (s != nullptr) {
              p += 2;
              goto init;
            }
            break;
          }
          default: goto dflt;
        }
        break;
      }
      default:
      dflt: {  // pattern class plus optional suffix
        const char* ep = class_end(ms, p);  // points to optional suffix
        if (!single_match(ms, s, p, ep)) {
          if (*ep == '*' || *ep == '?' || *ep == '-') {  // accept empty?
            p = ep + 1;
            goto init;
          }
          s = nullptr;  // fail
        } else {  // matched once
          switch (*ep) {
            case '?': {
              const char* res = match(ms, s + 1, ep + 1);
              if (res != nullptr) {
                s = res;
              } else {
                p = ep + 1;
                goto init;
              }
              break;
            }
            case '+': s = max_expand(ms, s + 1, p, ep); break;  // 1 or more repetitions
            case '*': s = max_expand(ms, s, p, ep); break;      // 0 or more repetitions
            case '-': s = min_expand(ms, s, p, ep); break;      // 0 or more repetitions (minimum)
            default:  // no suffix
              s++;
              p = ep;
              goto init;
          }
        }
        break;
      }
    }
  }
  ms->matchdepth++;
  return s;
}

// Gets capture `i`: its start in `*cap` and its length, or kCapPosition
// with the position pushed.
ptrdiff_t get_onecapture(MatchState* ms, int i, const char* s, const char* e, const char** cap) {
  if (i >= ms->level) {
    if (i != 0) luaL_error(ms->L, "invalid capture index %%%d", i + 1);
    *cap = s;  // no captures: the whole match
    return e - s;
  }
  ptrdiff_t capl = ms->capture[i].len;
  *cap = ms->capture[i].init;
  if (capl == kCapUnfinished) luaL_error(ms->L, "unfinished capture");
  else if (capl == kCapPosition) lua_pushinteger(ms->L, (ms->capture[i].init - ms->src_init) + 1);
  return capl;
}

void push_onecapture(MatchState* ms, int i, const char* s, const char* e) {
  const char* cap;
  ptrdiff_t l = get_onecapture(ms, i, s, e, &cap);
  if (l != kCapPosition) lua_pushlstring(ms->L, cap, static_cast<size_t>(l));
}

int push_captures(MatchState* ms, const char* s, const char* e) {
  int nlevels = (ms->level == 0 && s) ? 1 : ms->level;
  luaL_checkstack(ms->L, nlevels, "too many captures");
  for (int i = 0; i < nlevels; i++) push_onecapture(ms, i, s, e);
  return nlevels;
}

// Whether the pattern has no special characters (it may hold zeros).
bool nospecials(const char* p, size_t l) {
  size_t upto = 0;
  do {
    if (std::strpbrk(p + upto, kSpecials)) return false;
    upto += std::strlen(p + upto) + 1;  // may have more after \0
  } while (upto <= l);
  return true;
}

const char* plain_find(StepBudget* budget, const char* s1, size_t l1, const char* s2, size_t l2) {
  if (l2 == 0) return s1;  // empty strings are everywhere
  if (l2 > l1) return nullptr;
  l2--;  // 1st char is checked by memchr
  l1 = l1 - l2;  // 's2' cannot be found after that
  const char* init;
  while (l1 > 0 && (init = static_cast<const char*>(std::memchr(s1, *s2, l1))) != nullptr) {
    budget->step();
    init++;  // 1st char is already checked
    if (std::memcmp(init, s2 + 1, l2) == 0) return init - 1;
    l1 -= static_cast<size_t>(init - s1);  // correct 'l1' and 's1' to try again
    s1 = init;
  }
  return nullptr;
}

int find_aux(lua_State* L, bool find) {
  size_t ls, lp;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  size_t init = posrelat_start(luaL_optinteger(L, 3, 1), ls) - 1;
  if (init > ls) {  // start after the string's end
    luaL_pushfail(L);
    return 1;
  }
  if (find && (lua_toboolean(L, 4) || nospecials(p, lp))) {  // a plain search
    StepBudget budget{L};
    const char* s2 = plain_find(&budget, s + init, ls - init, p, lp);
    if (s2) {
      lua_pushinteger(L, (s2 - s) + 1);
      lua_pushinteger(L, static_cast<lua_Integer>((s2 - s) + lp));
      return 2;
    }
  } else {
    MatchState ms;
    const char* s1 = s + init;
    bool anchor = (*p == '^');
    if (anchor) {
      p++;
      lp--;
    }
    prepstate(&ms, L, s, ls, p, lp);
    do {
      reprepstate(&ms);
      const char* res = match(&ms, s1, p);
      if (res != nullptr) {
        if (find) {
          lua_pushinteger(L, (s1 - s) + 1);  // start
          lua_pushinteger(L, res - s);       // end
          return push_captures(&ms, nullptr, nullptr) + 2;
        }
        return push_captures(&ms, s1, res);
      }
    } while (s1++ < ms.src_end && !anchor);
  }
  luaL_pushfail(L);  // not found
  return 1;
}

int str_find(lua_State* L) { return find_aux(L, true); }
int str_match(lua_State* L) { return find_aux(L, false); }

struct GMatchState {
  const char* src;  // current position
  const char* p;    // pattern
  const char* lastmatch;  // end of the last match
  MatchState ms;
};

int gmatch_aux(lua_State* L) {
  auto* gm = static_cast<GMatchState*>(lua_touserdata(L, lua_upvalueindex(3)));
  gm->ms.L = L;  // the iterator may run on another thread than gmatch did
  for (const char* src = gm->src; src <= gm->ms.src_end; src++) {
    reprepstate(&gm->ms);
    const char* e = match(&gm->ms, src, gm->p);
    if (e != nullptr && e != gm->lastmatch) {
      gm->src = gm->lastmatch = e;
      return push_captures(&gm->ms, src, e);
    }
  }
  return 0;  // not found
}

int str_gmatch(lua_State* L) {
  size_t ls, lp;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  size_t init = posrelat_start(luaL_optinteger(L, 3, 1), ls) - 1;
  lua_settop(L, 2);  // keep the strings on the closure so they are not collected
  auto* gm = static_cast<GMatchState*>(lua_newuserdatauv(L, sizeof(GMatchState), 0));
  if (init > ls) init = ls + 1;  // start after the string's end
  prepstate(&gm->ms, L, s, ls, p, lp);
  gm->src = s + init;
  gm->p = p;
  gm->lastmatch = nullptr;
  lua_pushcclosure(L, gmatch_aux, 3);
  return 1;
}

void add_s(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
  size_t l;
  lua_State* L = ms->L;
  const char* news = lua_tolstring(L, 3, &l);
  charge(ms, scan_cost(static_cast<ptrdiff_t>(l)));
  const char* p;
  while ((p = static_cast<const char*>(std::memchr(news, kEsc, l))) != nullptr) {
    luaL_addlstring(b, news, static_cast<size_t>(p - news));
    p++;  // skip ESC
    if (*p == kEsc) {
      luaL_addchar(b, *p);  // '%%'
    } else if (*p == '0') {
      luaL_addlstring(b, s, static_cast<size_t>(e - s));  // '%0'
    } else if (*p >= '0' && *p <= '9') {  // '%n'
      const char* cap;
      ptrdiff_t resl = get_onecapture(ms, *p - '1', s, e, &cap);
      if (resl == kCapPosition) luaL_addvalue(b);  // the position pushed
      else luaL_addlstring(b, cap, static_cast<size_t>(resl));
    } else {
      luaL_error(L, "invalid use of '%c' in replacement string", kEsc);
    }
    l -= static_cast<size_t>(p + 1 - news);
    news = p + 1;
  }
  luaL_addlstring(b, news, l);
}

// Adds the replacement of one match; false when the match is kept as it is.
bool add_value(MatchState* ms, luaL_Buffer* b, const char* s, const char* e, int tr) {
  lua_State* L = ms->L;
  switch (tr) {
    case LUA_TFUNCTION: {  // call the function with all captures
      lua_pushvalue(L, 3);
      int n = push_captures(ms, s, e);
      lua_call(L, n, 1);
      break;
    }
    case LUA_TTABLE: {  // index the table with the first capture
      push_onecapture(ms, 0, s, e);
      lua_gettable(L, 3);
      break;
    }
    default: {  // LUA_TNUMBER or LUA_TSTRING
      add_s(ms, b, s, e);
      return true;
    }
  }
  if (!lua_toboolean(L, -1)) {  // nil or false: keep the original text
    lua_pop(L, 1);
    luaL_addlstring(b, s, static_cast<size_t>(e - s));
    return false;
  }
  if (!lua_isstring(L, -1)) return luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  luaL_addvalue(b);
  return true;
}

int str_gsub(lua_State* L) {
  size_t srcl, lp;
  const char* src = luaL_checklstring(L, 1, &srcl);
  const char* p = luaL_checklstring(L, 2, &lp);
  const char* lastmatch = nullptr;  // end of the last match
  int tr = lua_type(L, 3);
  lua_Integer max_s = luaL_optinteger(L, 4, static_cast<lua_Integer>(srcl) + 1);
  bool anchor = (*p == '^');
  lua_Integer n = 0;  // replacements made
  bool changed = false;
  luaL_argexpected(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                   "string/function/table");
  MatchState ms;
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  if (anchor) {
    p++;
    lp--;
  }
  prepstate(&ms, L, src, srcl, p, lp);
  while (n < max_s) {
    reprepstate(&ms);
    const char* e = match(&ms, src, p);
    if (e != nullptr && e != lastmatch) {  // match
      n++;
      changed = add_value(&ms, &b, src, e, tr) || changed;
      src = lastmatch = e;
    } else if (src < ms.src_end) {  // otherwise skip one character
      luaL_addchar(&b, *src++);
    } else {
      break;  // end of the subject
    }
    if (anchor) break;
  }
  if (!changed) {
    lua_pushvalue(L, 1);  // the original string
  } else {
    luaL_addlstring(&b, src, static_cast<size_t>(ms.src_end - src));
    luaL_pushresult(&b);
  }
  lua_pushinteger(L, n);
  return 2;
}

}  // namespace

void install_pattern_functions(lua_State* L, int string_table) {
  string_table = lua_absindex(L, string_table);
  const luaL_Reg fns[] = {
      {"find", str_find}, {"match", str_match}, {"gmatch", str_gmatch}, {"gsub", str_gsub}, {nullptr, nullptr}};
  for (const luaL_Reg* f = fns; f->name; ++f) {
    lua_pushcfunction(L, f->func);
    lua_setfield(L, string_table, f->name);
  }
}

}  // namespace larkspan::plugin::lua
