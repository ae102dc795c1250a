// What the window system knows of the program's window: found by its process id, its
// title, icon and inner size, the close request that a window manager sends, and who
// holds the clipboard.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <optional>
#include <string>
#include <sys/types.h>

namespace klov::test {

class X11Window {
 public:
  // The display of the environment, or the one named.
  explicit X11Window(const std::string& name = "")
      : display_(XOpenDisplay(name.empty() ? nullptr : name.c_str())) {
    // Other tests' windows come and go during a search: a window that vanished is no
    // reason to end the test program, which Xlib's own handler would do.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~X11Window() {
    if (display_) XCloseDisplay(display_);
  }
  X11Window(const X11Window&) = delete;
  X11Window& operator=(const X11Window&) = delete;

  bool connected() const { return display_ != nullptr; }

  // The mapped top-level window of the process, or none (yet).
  std::optional<Window> find(pid_t pid) {
    return search(DefaultRootWindow(display_), pid);
  }
  std::string title(Window w) {
    Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    auto bytes = property(w, XInternAtom(display_, "_NET_WM_NAME", False), utf8, 8);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }
  // The first icon's width and height.
  std::optional<std::pair<long, long>> icon_size(Window w) {
    auto data = property(w, XInternAtom(display_, "_NET_WM_ICON", False), XA_CARDINAL, 32);
    if (!data || data->size() < 2 * sizeof(long)) return std::nullopt;
    const long* v = reinterpret_cast<const long*>(data->data());
    return std::pair{v[0], v[1]};
  }
  std::pair<int, int> inner_size(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(display_, w, &a);
    return {a.width, a.height};
  }
  // The window that holds the clipboard, or None.
  Window clipboard_owner() {
    return XGetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False));
  }
  // The window manager's close request (WM_DELETE_WINDOW), as its close button sends it.
  void request_close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &e);
    XFlush(display_);
  }

 private:
  std::optional<std::string> property(Window w, Atom name, Atom type, int format) {
    Atom got_type;
    int got_format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, w, name, 0, 1L << 20, False, type, &got_type, &got_format,
                           &items, &after, &data) != Success || !data)
      return std::nullopt;
    const std::size_t unit = got_format == 32 ? sizeof(long) : static_cast<std::size_t>(got_format / 8);
    std::string out(reinterpret_cast<const char*>(data), items * unit);
    XFree(data);
    if (got_format != format) return std::nullopt;
    return out;
  }
  std::optional<Window> search(Window w, pid_t pid) {
    auto pid_data = property(w, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32);
    if (pid_data && pid_data->size() >= sizeof(long) &&
        *reinterpret_cast<const long*>(pid_data->data()) == pid) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, w, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) found = search(children[i], pid);
    if (children) XFree(children);
    return found;
  }

  Display* display_;
};

}  // namespace klov::test
