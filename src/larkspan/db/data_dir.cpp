/*
 * Chooses the application root from an ordered list of candidates and remembers the answer.
 * get_data_dir gathers facts about the process into a DataDirInputs and hands them to
 * resolve_data_dir, which returns at the first branch that matches and logs which one it was. A
 * config.json that cannot be used counts as no candidate, so it only moves the search on. The memo
 * and its mutex live inside get_data_dir; resolve_data_dir keeps no state of its own.
 */
#include "larkspan/db/data_dir.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "larkspan/common/errors.h"
#include "larkspan/common/json.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/common/value.h"
#include "larkspan/platform/paths.h"
#include "larkspan/platform/private_files.h"

namespace larkspan::db {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.db"); }

// The markers that make a folder the project root of a development tree.
const char* const kProjectMarkers[] = {"CMakeLists.txt", "AGENTS.md", "LICENSE"};

// Made absolute first, because weakly_canonical can leave a relative path relative when its first
// component does not exist. A missing tail is accepted, so argv[0] need not name a real file.
fs::path resolved(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

// Binary mode hands the bytes over unchanged, which the BOM test in config_candidate depends on.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw OSError("无法读取文件: " + p.string());
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw OSError("无法读取文件: " + p.string());
  return s;
}

bool is_server_folder(const fs::path& dir) {
  return unicode::lower(dir.filename().string()) == "server";
}

// Step 3: the data_dir named by config.json, or no value.
std::optional<std::string> config_candidate(const DataDirInputs& in) {
  try {
    fs::path exe_dir = resolved(in.invocation_path).parent_path();
    // Both /opt/app/server/run and /opt/app/run lead to /opt/app/config.json.
    fs::path cfg = is_server_folder(exe_dir) ? exe_dir.parent_path() / "config.json"
                                             : exe_dir / "config.json";
    if (!fs::is_regular_file(cfg)) return std::nullopt;
    std::string text = read_text(cfg);
    // A leading BOM is refused rather than skipped; the throw ends in the handler below, so the
    // file then names no folder.
    if (str::starts_with(text, "\xEF\xBB\xBF")) throw ValueError("config.json 以 BOM 开头");
    Json doc = loads(text);
    // A document that value::truthy rejects is replaced by an empty object, so it passes the
    // object test and gives no candidate without raising an error.
    if (!value::truthy(doc)) doc = Json::object();
    if (!doc.is_object()) throw ValueError("config.json 不是 JSON 对象");
    std::string data_dir;
    if (doc.contains("data_dir")) {
      const Json& v = doc["data_dir"];
      if (!v.is_string()) throw ValueError("config.json 的 data_dir 不是文本");
      data_dir = v.get<std::string>();
    }
    // Stripping comes before the empty test, so a value made only of blanks counts as not set.
    data_dir = unicode::strip(data_dir);
    if (data_dir.empty()) return std::nullopt;
    log()->debug("get_data_dir: config.json({}) data_dir={}", cfg.string(), data_dir);
    return data_dir;
  } catch (const std::exception& e) {
    // Every throw above ends here, so the caller cannot tell a broken config.json from an absent
    // one except by the debug log.
    log()->debug("get_data_dir: 读取 config.json 失败: {}", e.what());
    return std::nullopt;
  }
}

// A folder holding at least one entry; errors reach the caller.
bool has_entries(const fs::path& dir) {
  try {
    return fs::is_directory(dir) && !fs::is_empty(dir);
  } catch (const fs::filesystem_error& e) {
    if (e.code() == std::errc::permission_denied) throw PermissionError(e.what());
    throw OSError(e.what());
  }
}

}  // namespace

bool is_packaged_run() { return kPackagedBuild; }

void warn_if_data_dir_open(const fs::path& dir) {
  static std::once_flag once;
  auto mode = platform::open_to_others(dir);
  if (!mode) return;
  // Reached only after a mode was reported, so a call for a folder that needs no warning does not
  // use up the single one. The mode prints as four octal digits: 493 appears as 0755.
  std::call_once(once, [&] {
    log()->warn("数据目录 {} 的权限为 {:04o}，本机其他用户可以读取其中的题库和日志；本程序不改动已有目录，"
                "如需保护请执行: chmod 700 '{}'",
                dir.string(), *mode, dir.string());
  });
}

fs::path detail::app_data_root() { return platform::app_data_dir() / "Larkspan"; }

fs::path detail::resolve_data_dir(const DataDirInputs& in) {
  // 1. The environment variable wins, as written.
  if (in.env_data_dir && !in.env_data_dir->empty()) {
    // Neither existence nor form is checked, so a relative value stays relative to the working
    // directory. A variable that is set but empty counts as unset.
    log()->debug("get_data_dir: 使用环境变量 LARKSPAN_DATA_DIR={}", *in.env_data_dir);
    return fs::path(*in.env_data_dir);
  }
  const fs::path& app_root = in.app_data_root;
  // argv0 and exe serve the log lines only; the branches below decide from the paths in `in`.
  const std::string argv0 = in.invocation_path.empty() ? "<N/A>" : in.invocation_path.string();
  const std::string exe = in.executable_path.string();

  if (in.frozen) {
    // 3. A custom folder from config.json.
    if (auto candidate = config_candidate(in)) {
      // With the error_code overload a path that cannot be examined counts as no directory, and
      // control falls through to the default folders.
      std::error_code ec;
      if (fs::is_directory(fs::path(*candidate), ec)) {
        log()->info("get_data_dir: 使用 config.json data_dir → {}", fs::path(*candidate).string());
        return fs::path(*candidate);
      }
      log()->warn("⚠️ get_data_dir: config.json data_dir={} 路径不存在，回退到默认", *candidate);
    }
    // 4. The default folders of an installed run.
    if (has_entries(app_root / "data")) {
      log()->info("get_data_dir: 打包模式 (is_frozen=True) → {} (APPDATA，已有数据) | argv[0]={}, executable={}",
                  app_root.string(), argv0, exe);
      return app_root;
    }
    // Working out the install root can throw, for instance on a path that cannot be resolved; the
    // handler then lets the application-data root be used.
    try {
      fs::path exe_dir = resolved(in.invocation_path).parent_path();
      fs::path install_root = is_server_folder(exe_dir) ? exe_dir.parent_path() : exe_dir;
      // A bare `data` folder is enough here, while the application-data root above needs an entry
      // inside its own. An empty application-data folder therefore does not hide the one beside
      // the programs.
      if (fs::is_directory(install_root / "data")) {
        log()->info(
            "get_data_dir: 打包模式 (is_frozen=True) → {} (安装根，APPDATA 无数据) | argv[0]={}, executable={}",
            install_root.string(), argv0, exe);
        return install_root;
      }
    } catch (const std::exception& e) {
      log()->debug("get_data_dir: 安装根检测失败: {}", e.what());
    }
    log()->info("get_data_dir: 打包模式 (is_frozen=True) → {} (APPDATA，新安装) | argv[0]={}, executable={}",
                app_root.string(), argv0, exe);
    return app_root;
  }

  // 5. A development run: the project root recorded at build time.
  try {
    fs::path root = fs::weakly_canonical(in.project_root);
    log()->debug("get_data_dir: 开发模式反推 → 构建时记录的源码根 {} → project_root={}",
                 in.project_root.string(), root.string());
    // An empty or vanished root skips this block and reaches the final fallback. An existing root
    // without a marker returns from inside it, after the detailed warning.
    if (!in.project_root.empty() && fs::exists(root)) {
      for (const char* marker : kProjectMarkers) {
        // One marker is enough, and it must be a regular file.
        if (fs::is_regular_file(root / marker)) {
          log()->info("get_data_dir: 开发模式 → {} (验证通过)", root.string());
          return root;
        }
      }
      // Builds the text for the warning, such as 'CMakeLists.txt': False, 'AGENTS.md': False. It
      // reports existence only, whatever the kind of entry.
      std::string markers;
      for (const char* marker : kProjectMarkers) {
        if (!markers.empty()) markers += ", ";
        markers += std::string("'") + marker + "': " + (fs::exists(root / marker) ? "True" : "False");
      }
      log()->warn(
          "⚠️ get_data_dir: 开发模式路径未通过项目标记验证! project_root={} (name={}), "
          "derived_from={}, markers={{{}}}, argv[0]={}, executable={}, is_frozen={} — 回退到 APPDATA 兜底",
          root.string(), unicode::lower(root.filename().string()), in.project_root.string(), markers,
          argv0, exe, in.frozen ? "True" : "False");
      log()->info("get_data_dir: 已回退到兜底 → {}", app_root.string());
      return app_root;
    }
  } catch (const std::exception& e) {
    log()->error("get_data_dir: 开发模式路径解析异常: {}", e.what());
  }

  // 6. Final fallback.
  log()->warn("get_data_dir: 所有分支均未命中，使用最终兜底 → {} (原因见上方日志)", app_root.string());
  return app_root;
}

fs::path get_data_dir() {
  static std::mutex mu;
  static std::optional<fs::path> cached;
  {
    // The lock is dropped before resolving, so file access and logging do not run under it.
    std::lock_guard<std::mutex> lock(mu);
    if (cached) return *cached;
  }
  DataDirInputs in;
  in.env_data_dir = platform::getenv_str("LARKSPAN_DATA_DIR");
  in.frozen = is_packaged_run();
  in.invocation_path = platform::invocation_path();
  in.executable_path = platform::executable_path();
  in.project_root = fs::path(kSourceRoot);
  in.app_data_root = detail::app_data_root();
  fs::path result = detail::resolve_data_dir(in);
  std::lock_guard<std::mutex> lock(mu);
  // Two threads may both have resolved during the first call. The first to get here stores its
  // result and the other returns that one, so callers agree even if the two results differ.
  if (!cached) cached = result;
  return *cached;
}

}  // namespace larkspan::db
