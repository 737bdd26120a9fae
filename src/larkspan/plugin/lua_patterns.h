// Lua's pattern functions with a step budget: string.find, string.match,
// string.gmatch and string.gsub with the meaning the Lua 5.4 manual gives
// them, whose matching stops at the state's deadline. The library's own
// matcher backtracks inside C, where no hook reaches it, so a pattern such
// as ("a-"):rep(9) .. "b" against sixty a's would run for hours.
#pragma once

struct lua_State;

namespace larkspan::plugin::lua {

// Replaces find, match, gmatch and gsub in the table at `string_table` (a
// state's string library, which its string metatable also uses).
void install_pattern_functions(lua_State* L, int string_table);

}  // namespace larkspan::plugin::lua
