/*
 * Puts a Chinese explanation in front of the system's own error text for a fixed set of errno
 * values. The lookup answers with a null pointer for any other number, and the system text then
 * stands alone.
 */
#include "larkspan/platform/os_reason.h"

#include <cerrno>
#include <cstring>

namespace larkspan::platform {

namespace {

const char* chinese(int err) {
  switch (err) {
    case EACCES:
      return "没有权限";
    case EPERM:
      return "系统不允许该操作";
    case EROFS:
      return "所在的磁盘或文件系统是只读的";
    case ENOENT:
      return "文件或文件夹不存在";
    case ENOTDIR:
      return "路径中的某一级不是文件夹";
    case EISDIR:
      return "这是一个文件夹";
    case ELOOP:
      return "路径中的链接形成循环，无法解析";
    case ENAMETOOLONG:
      return "文件名或路径过长";
    case EIO:
      return "输入/输出错误，无法读写该文件";
    case EINVAL:
      return "该文件不支持此操作";
    case EEXIST:
      return "同名的文件已存在";
    case ENXIO:
    case ENODEV:
      return "不是普通文件（设备）";
    case ETXTBSY:
      return "文件正在被使用";
    case EFBIG:
      return "文件过大";
    case ENOSPC:
    case EDQUOT:
      return "磁盘空间不足";
    default:
      return nullptr;
  }
}

}  // namespace

// strerror's text is copied into a string at once, because a later call may overwrite its buffer.
// In the C locale EACCES gives "没有权限（Permission denied）".
std::string os_reason(int err) {
  const std::string system_text = std::strerror(err);
  const char* words = chinese(err);
  if (!words) return system_text;
  return std::string(words) + "（" + system_text + "）";
}

}  // namespace larkspan::platform
