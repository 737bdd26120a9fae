// A shared library loaded while the program runs (dlopen on Linux; a Windows
// implementation would use LoadLibraryW and GetProcAddress).
//
// open() loads the file at `path` with its symbols bound at once, so a
// missing dependency shows here and not later at a call. The library stays
// loaded for as long as the object lives; symbols found through it must not
// be used after that.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace larkspan::platform {

class SharedLibrary {
 public:
  // Throws OSError naming the file and the loader's reason when it cannot be
  // loaded.
  static std::unique_ptr<SharedLibrary> open(const std::filesystem::path& path);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The address of an exported symbol, or nullptr when the library has none.
  void* symbol(const char* name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace larkspan::platform
