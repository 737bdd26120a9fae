// Parsing of the overridable watchdog values.
#include "larkspan/watchdog/settings.h"

#include <cmath>
#include <cstdio>
#include <map>

#include "larkspan/common/strings.h"
#include "larkspan/platform/paths.h"
#include "larkspan/platform/system.h"

namespace larkspan::watchdog {

// base is a copy that each accepted entry overwrites, so the last of two duplicates wins.
// "check_interval=0.2, start_probes=3" sets 0.2 and 3 and leaves the other members as passed in.
Timings parse_timings(const std::string& text, Timings base) {
  // Pointers to members tie a name to the field it sets; a new timing needs an entry here before a
  // run can override it.
  const std::map<std::string, double Timings::*> reals = {
      {"check_interval", &Timings::check_interval},
      {"wps_gone_grace", &Timings::wps_gone_grace},
      {"health_timeout", &Timings::health_timeout},
      {"cooldown_seconds", &Timings::cooldown_seconds},
      {"subprocess_timeout", &Timings::subprocess_timeout},
      {"idle_log_interval", &Timings::idle_log_interval},
      {"start_probe_pause", &Timings::start_probe_pause},
      {"start_probe_timeout", &Timings::start_probe_timeout},
      {"stop_probe_pause", &Timings::stop_probe_pause},
      {"backoff_cap", &Timings::backoff_cap},
      {"cooldown_log_period", &Timings::cooldown_log_period},
      {"diagnostic_period", &Timings::diagnostic_period},
  };
  const std::map<std::string, int Timings::*> counts = {
      {"start_probes", &Timings::start_probes},
      {"stop_probes", &Timings::stop_probes},
  };
  for (const auto& item : str::split(text, ",")) {
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string name = str::trim_ascii(item.substr(0, eq));
    std::string text = str::trim_ascii(item.substr(eq + 1));
    double value = 0;
    try {
      size_t used = 0;
      value = std::stod(text, &used);
      // stod stops at the first character it cannot use: "5s" reads as 5 with used 1 of 2, and is
      // dropped. It also accepts "inf" and "nan", hence isfinite.
      if (used != text.size() || !std::isfinite(value) || value < 0) continue;
    } catch (...) {
      continue;
    }
    // Zero is accepted for a real but not for a count. Counts are truncated, so 2.9 becomes 2, and
    // the upper bound keeps the cast within int.
    if (auto r = reals.find(name); r != reals.end()) {
      base.*(r->second) = value;
    } else if (auto c = counts.find(name); c != counts.end() && value >= 1 && value < 1e6) {
      base.*(c->second) = static_cast<int>(value);
    }
  }
  return base;
}

Timings timings_from_environment() {
  auto text = platform::getenv_str("LARKSPAN_WATCHDOG_TIMINGS");
  return text ? parse_timings(*text) : Timings{};
}

ClientNames client_names_from_environment() {
  ClientNames names;
  // An empty variable counts as unset and keeps the default name.
  if (auto v = platform::getenv_str("LARKSPAN_WPS_PROCESS"); v && !v->empty()) names.wps = *v;
  if (auto v = platform::getenv_str("LARKSPAN_GUI_PROCESS"); v && !v->empty()) names.gui = *v;
  return names;
}

std::string server_file_name() {
  return platform::kWindows ? SERVER_EXE_NAME : "larkspan-server";
}

std::string seconds_text(double seconds) {
  // The 1e15 bound keeps the cast within long long. Other values get six significant digits from
  // %g: 1234.5678 becomes "1234.57".
  if (seconds == std::floor(seconds) && std::fabs(seconds) < 1e15) {
    return std::to_string(static_cast<long long>(seconds));
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", seconds);
  return buf;
}

}  // namespace larkspan::watchdog
