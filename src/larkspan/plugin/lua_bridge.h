// Read-only views of another plug-in's module, across Lua states.
//
// A plug-in that declares another in its manifest's requires.plugins gets,
// from require, a view of that plug-in's module. Reading a field of a view
// gives numbers, texts, booleans and null as they are, and tables and
// functions as further views. Calling a function view runs the function in
// its own plug-in's state, under that state's lock and within what is left
// of the caller's deadline, with the arguments copied across; its results
// come back as copies (tables copied whole, with shared and cyclic parts
// kept as such), functions again as views. A function handed over as an
// argument reaches the other side as a view of it in the same way. Writing
// through a view fails with "插件 <name> 的模块是只读的，不能修改". Only data
// and functions cross: other userdata and threads are refused.
#pragma once

#include <string>

struct lua_State;

namespace larkspan::plugin::lua {

// Sets up the metatables the views need in a fresh state.
void prepare_bridge(lua_State* L);

// Whether the code of plug-in `name` is loaded in this process.
bool plugin_loaded(const std::string& name);

// Pushes the view of loaded plug-in `name`'s module (the value itself when
// it is a plain value); false, with nothing pushed, when `name` has no
// loaded code. Raises when the other state stays busy past the deadline.
bool push_plugin_module(lua_State* L, const char* name);

}  // namespace larkspan::plugin::lua
