// What the code outside this layer may know of the operating system: its
// name, its rules for file names and text files, its program file names, and
// one setting of its memory allocator.
// Each value is a constant of the build, so callers branch with
// `if constexpr` and both branches stay compiled everywhere.
#pragma once

#include <string>
#include <string_view>

namespace larkspan::platform {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// File names compare without regard to letter case (Windows).
inline constexpr bool kPathsIgnoreCase = kWindows;
// "\" separates folders as well as "/" (Windows).
inline constexpr bool kBackslashSeparates = kWindows;
// Text files end their lines with CR LF (Windows).
inline constexpr std::string_view kTextLineEnd = kWindows ? "\r\n" : "\n";

// The system's name: "Windows", else uname's sysname ("Linux").
std::string system_name();

// The file name of the program `base` ("larkspan-worker" -> "larkspan-worker.exe"
// on Windows).
std::string program_file_name(std::string_view base);

// Lets the memory allocator keep freed memory for the next allocations
// instead of handing it back to the system at once. For a short-lived
// process that allocates and frees the same large buffers over and over (a
// page image each turn), where giving the memory back and faulting it in
// again costs more than the work. Nothing changes where the allocator has no
// such setting.
void keep_freed_memory();

}  // namespace larkspan::platform
