// A small X client for the window tests.
//   x_window_tool close <title>   sends the window titled <title> the close
//                                  request a window manager sends
//                                  (WM_PROTOCOLS / WM_DELETE_WINDOW)
//   x_window_tool shot <file.png> saves a picture of the whole screen
//   x_window_tool find <title>    exits 0 when such a window is mapped
//   x_window_tool destroy <title> destroys the window from outside, as a
//                                  window manager may (XDestroyWindow)
//   x_window_tool icon <title>    prints the images of the window's
//                                  _NET_WM_ICON, one line each: the size and
//                                  the colour (ARGB) at an eighth of the width
//                                  and half the height; exits 4 when the
//                                  window has no icon
//   x_window_tool pixel <x> <y>   prints the colour of one point of the
//                                  screen as "R G B" (decimal)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string window_name(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success &&
      data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return out;
}

Window find(Display* d, Window root, const std::string& title) {
  Window r, parent, *kids = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &r, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable && window_name(d, kids[i]) == title)
      found = kids[i];
  }
  if (kids) XFree(kids);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "pixel") {
    int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
    gdk_init(&argc, &argv);
    GdkWindow* root = gdk_get_default_root_window();
    if (!root) return 1;
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, x, y, 1, 1);
    if (!pb) return 1;
    const guchar* px = gdk_pixbuf_get_pixels(pb);
    std::printf("%d %d %d\n", px[0], px[1], px[2]);
    g_object_unref(pb);
    return 0;
  }
  if (argc != 3) return 2;
  std::string cmd = argv[1];
  if (cmd == "shot") {
    gdk_init(&argc, &argv);
    GdkWindow* root = gdk_get_default_root_window();
    if (!root) return 1;
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (!pb) return 1;
    bool ok = gdk_pixbuf_save(pb, argv[2], "png", nullptr, nullptr);
    g_object_unref(pb);
    return ok ? 0 : 1;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  Window w = find(d, DefaultRootWindow(d), argv[2]);
  if (!w || cmd == "find") {
    XCloseDisplay(d);
    return w ? 0 : 3;
  }
  if (cmd == "destroy") {
    XDestroyWindow(d, w);
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
  }
  if (cmd == "icon") {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    Atom prop = XInternAtom(d, "_NET_WM_ICON", False);
    // The property may hold several large images: ask for all of it (in
    // 32-bit units, well above a 256-pixel image).
    if (XGetWindowProperty(d, w, prop, 0, 1L << 22, False, XA_CARDINAL, &type, &format, &n, &after, &data) !=
            Success ||
        !data || format != 32 || n < 2) {
      if (data) XFree(data);
      XCloseDisplay(d);
      return 4;
    }
    // Format 32 comes back as longs, whatever their size.
    const unsigned long* v = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long at = 0; at + 2 <= n;) {
      unsigned long width = v[at], height = v[at + 1];
      if (width == 0 || height == 0 || at + 2 + width * height > n) break;
      unsigned long pixel = v[at + 2 + (height / 2) * width + width / 8] & 0xffffffffUL;
      std::printf("%lux%lu %08lx\n", width, height, pixel);
      at += 2 + width * height;
    }
    XFree(data);
    XCloseDisplay(d);
    return 0;
  }
  if (cmd != "close") return 2;
  XEvent ev;
  std::memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
  return 0;
}
