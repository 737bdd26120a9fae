/*
 * Builds a fixed table of small SVG documents by joining strings. The shape helpers each return
 * one element, and svg() wraps the joined elements in a root that carries the view box and stroke
 * settings. Arguments go into the markup unescaped, so they must be literals free of quotes and
 * angle brackets.
 */
#include "larkspan/plugin/common/icons.h"

namespace larkspan::plugin::common {
namespace {

std::string svg(const std::string& children) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" "
         "stroke-width=\"2\">" +
         children + "</svg>";
}
std::string path(const char* d) { return std::string("<path d=\"") + d + "\"/>"; }
std::string polyline(const char* pts) { return std::string("<polyline points=\"") + pts + "\"/>"; }
std::string line(const char* x1, const char* y1, const char* x2, const char* y2) {
  return std::string("<line x1=\"") + x1 + "\" y1=\"" + y1 + "\" x2=\"" + x2 + "\" y2=\"" + y2 + "\"/>";
}
std::string circle(const char* cx, const char* cy, const char* r) {
  return std::string("<circle cx=\"") + cx + "\" cy=\"" + cy + "\" r=\"" + r + "\"/>";
}
std::string rect(const char* x, const char* y, const char* w, const char* h, const char* rx, const char* ry) {
  return std::string("<rect x=\"") + x + "\" y=\"" + y + "\" width=\"" + w + "\" height=\"" + h + "\" rx=\"" + rx +
         "\" ry=\"" + ry + "\"/>";
}

// Shared by import and export, which differ in the arrow head: y grows downwards, so the tip at
// 12,3 points up for import and the tip at 12,15 points down for export.
const char* kTray = "M21 15v4a2 2 0 01-2 2H5a2 2 0 01-2-2v-4";
// Shared by pdf and document, which add the same corner polyline and differ in the lines on the
// page.
const char* kPage = "M14 2H6a2 2 0 00-2 2v16a2 2 0 002 2h12a2 2 0 002-2V8z";

}  // namespace

const std::vector<std::pair<std::string, std::string>>& PLUGIN_ICONS() {
  // Built at the first call and kept from then on, so the returned reference stays valid; a vector
  // of pairs keeps the order the header promises.
  static const std::vector<std::pair<std::string, std::string>> icons = {
      {"import", svg(path(kTray) + polyline("17 8 12 3 7 8") + line("12", "3", "12", "15"))},
      {"export", svg(path(kTray) + polyline("7 10 12 15 17 10") + line("12", "15", "12", "3"))},
      {"settings", svg(circle("12", "12", "3") +
                       path("M12 1v2M12 21v2M4.22 4.22l1.42 1.42M18.36 18.36l1.42 1.42M1 12h2M21 12h2M4.22 "
                            "19.78l1.42-1.42M18.36 5.64l1.42-1.42"))},
      {"pdf", svg(path(kPage) + polyline("14 2 14 8 20 8") + line("10", "13", "10", "17") +
                  line("13", "17", "13", "13") + line("16", "17", "16", "13"))},
      {"image", svg(rect("3", "3", "18", "18", "2", "2") + circle("8.5", "8.5", "1.5") + polyline("21 15 16 10 5 21"))},
      {"document", svg(path(kPage) + polyline("14 2 14 8 20 8") + line("16", "13", "8", "13") +
                       line("16", "17", "8", "17"))},
      {"success", svg(path("M22 11.08V12a10 10 0 11-5.93-9.14") + polyline("22 4 12 14.01 9 11.01"))},
      {"error", svg(circle("12", "12", "10") + line("15", "9", "9", "15") + line("9", "9", "15", "15"))},
  };
  return icons;
}

}  // namespace larkspan::plugin::common
