/*
 * Holds the server's plug-in registry behind one shared pointer and swaps it whole. A new registry
 * is filled under g_load_mu and put in place under g_publish_mu, so readers wait only for a
 * pointer copy and not for a load. Apart from that, g_promise_mu guards the tickets of promised
 * reloads: settled_plugin_registry waits until the tickets handed out before its call are erased,
 * then reads the pointer like any other reader.
 */
#include "larkspan/server/plugin_host.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include "larkspan/common/logging.h"
#include "larkspan/plugin/loader.h"
#include "larkspan/plugin/lua_runtime.h"
#include "larkspan/plugin/proxy.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/server/plugin_supervisor.h"

namespace larkspan::server {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.server"); }

std::mutex g_publish_mu;
// Starts as an empty registry, not null, so readers can use it before the first publish.
std::shared_ptr<const plugin::PluginRegistry> g_registry = std::make_shared<plugin::PluginRegistry>();
std::mutex g_load_mu;  // the loader's runs must not overlap

// Reloads promised and not yet done, by ticket (tickets grow).
std::mutex g_promise_mu;
std::condition_variable g_promise_cv;
std::uint64_t g_tickets = 0;
std::set<std::uint64_t> g_promised;

std::shared_ptr<plugin::PluginRegistry> build_registry() {
  auto fresh = std::make_shared<plugin::PluginRegistry>();
  std::lock_guard<std::mutex> lock(g_load_mu);
  plugin::load_plugins(*fresh);
  return fresh;
}

void publish(std::shared_ptr<const plugin::PluginRegistry> r) {
  std::lock_guard<std::mutex> lock(g_publish_mu);
  g_registry = std::move(r);
}

}  // namespace

std::shared_ptr<const plugin::PluginRegistry> server_plugin_registry() {
  std::lock_guard<std::mutex> lock(g_publish_mu);
  return g_registry;
}

PromisedReload::PromisedReload() {
  std::lock_guard<std::mutex> lock(g_promise_mu);
  ticket_ = ++g_tickets;
  g_promised.insert(ticket_);
}

PromisedReload::~PromisedReload() {
  {
    std::lock_guard<std::mutex> lock(g_promise_mu);
    g_promised.erase(ticket_);
  }
  g_promise_cv.notify_all();
}

std::shared_ptr<const plugin::PluginRegistry> settled_plugin_registry(std::chrono::milliseconds bound) {
  {
    std::unique_lock<std::mutex> lock(g_promise_mu);
    // With tickets 4 and 5 pending, seen is 5. If ticket 6 is added during the wait, the wait
    // still ends once 4 and 5 are erased, as the smallest ticket left, 6, is above seen.
    const std::uint64_t seen = g_tickets;
    // Reloads promised later are not waited for: a stream of installs never
    // holds a reader back beyond the ones it came after.
    auto settled = [&] { return g_promised.empty() || *g_promised.begin() > seen; };
    if (!g_promise_cv.wait_for(lock, bound, settled))
      log()->warn("插件注册表重载超过 {} 秒仍未完成，插件列表暂按当前注册表回答", bound.count() / 1000.0);
  }
  return server_plugin_registry();
}

void init_plugins() { publish(build_registry()); }

void release_plugin(const std::string& name) {
  auto current = server_plugin_registry();
  // The plug-ins that loaded without error, except `name`, go to the loader as a JSON array text.
  Json keep = Json::array();
  for (const auto& p : current->get_plugins())
    if (!p.error && p.name != name) keep.push_back(p.name);
  // Drops this function's own hold on the old registry, which would otherwise outlive the publish
  // below.
  current.reset();
  auto fresh = std::make_shared<plugin::PluginRegistry>();
  {
    std::lock_guard<std::mutex> lock(g_load_mu);
    plugin::load_plugins(*fresh, plugin::get_plugin_search_dirs(), keep.dump());
  }
  publish(fresh);
  // Its Lua state goes once the requests that still hold the old registry end.
  plugin::LuaRuntime::instance().unload(name);
}

void reload_plugin_registry() {
  auto fresh = build_registry();
  publish(fresh);
  int loaded = 0, failed = 0;
  for (const auto& p : fresh->get_plugins()) {
    // An error that is present but empty counts neither as loaded nor as failed.
    if (!p.error) ++loaded;
    else if (!p.error->empty()) ++failed;
  }
  log()->info("插件注册表热重载完成: {} 成功, {} 失败", loaded, failed);
}

void background_init(bool auto_start_pw) {
  try {
    log()->info("后台开始加载插件...");
    init_plugins();
    // Needed even when no worker is started here, so that requests can reach one the GUI starts.
    plugin::init_plugin_proxy("127.0.0.1", plugin_worker_port());
    if (auto_start_pw) {
      log()->info("（--with-plugin-worker）后台启动 Plugin Worker...");
      start_plugin_worker(db::get_data_dir());
    } else {
      log()->info("Plugin Worker 交由 GUI 控制（Server 不自动启动）");
    }
  } catch (const std::exception& e) {
    log()->error("后台初始化异常: {}", e.what());
  }
}

}  // namespace larkspan::server
