/*
 * Wraps a dlopen handle in an object that closes it when destroyed, so each handle has one owner.
 */
#include "larkspan/platform/shared_library.h"

#include <dlfcn.h>

#include "larkspan/common/errors.h"

namespace larkspan::platform {

std::unique_ptr<SharedLibrary> SharedLibrary::open(const std::filesystem::path& path) {
  // Clears any older loader error, so the reason read below belongs to this dlopen.
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    throw OSError("无法加载组件 " + path.string() + ": " + (why ? why : "未知错误"));
  }
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(handle));
}

SharedLibrary::~SharedLibrary() { dlclose(handle_); }

void* SharedLibrary::symbol(const char* name) const { return dlsym(handle_, name); }

}  // namespace larkspan::platform
