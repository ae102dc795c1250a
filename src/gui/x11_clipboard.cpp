#include "gui/x11_clipboard.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include "crypto/secret.h"

namespace klov {
namespace {

using Clock = std::chrono::steady_clock;

// How long the clipboard's owner has to answer.
constexpr auto kAnswerTime = std::chrono::seconds(1);
// The connection reads the server's bytes into a buffer of its own of this size before
// it copies a reply out: a reply at least this long overwrites all of it.
constexpr std::uint32_t kReadBuffer = 4096;

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

// A reply as the connection allocated it, wiped over its whole length before it is freed.
struct WipeReply {
  void operator()(xcb_get_property_reply_t* r) const {
    wipe_memory(r, sizeof *r + std::size_t{4} * r->length);
    std::free(r);
  }
};
using PropertyReply = std::unique_ptr<xcb_get_property_reply_t, WipeReply>;

template <class T>
struct Free {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free<T>>;

xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
  const Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Until the connection's socket holds at least n unread bytes, or the answer time is over.
void wait_for_bytes(xcb_connection_t* c, std::size_t n) {
  const int fd = xcb_get_file_descriptor(c);
  const auto until = Clock::now() + kAnswerTime;
  for (int ready = 0; ::ioctl(fd, FIONREAD, &ready) == 0 && static_cast<std::size_t>(ready) < n;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    if (ready > 0) {
      // The socket stays readable while the first bytes wait: poll would not wait.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    } else {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
  }
}

// Whether the owner put the selection on the window's property in time.
bool wait_for_selection(xcb_connection_t* c, xcb_window_t window) {
  const auto until = Clock::now() + kAnswerTime;
  for (;;) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      const Reply<xcb_generic_event_t> event(e);
      if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) continue;
      const auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(e);
      if (n->requestor == window) return n->property != XCB_ATOM_NONE;
    }
    if (xcb_connection_has_error(c)) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

}  // namespace

std::optional<SecretText> read_x11_clipboard(std::uint32_t toolkit_window) {
  int screen_number = 0;
  const Connection c(xcb_connect(nullptr, &screen_number));
  if (xcb_connection_has_error(c.get())) return std::nullopt;
  const xcb_setup_t* setup = xcb_get_setup(c.get());
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return std::nullopt;

  const xcb_atom_t clipboard = atom(c.get(), "CLIPBOARD");
  const xcb_atom_t utf8 = atom(c.get(), "UTF8_STRING");
  const xcb_atom_t property = atom(c.get(), "KLOV_PASTE");
  if (clipboard == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE || property == XCB_ATOM_NONE) return SecretText();
  const Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c.get(), xcb_get_selection_owner(c.get(), clipboard), nullptr));
  if (!owner || owner->owner == XCB_WINDOW_NONE) return SecretText();
  // The part of an identifier that the server gives each connection names the client.
  if (((owner->owner ^ toolkit_window) & ~setup->resource_id_mask) == 0) return std::nullopt;

  const xcb_window_t window = xcb_generate_id(c.get());
  xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_convert_selection(c.get(), window, clipboard, utf8, property, XCB_CURRENT_TIME);
  xcb_flush(c.get());
  SecretText text;
  if (wait_for_selection(c.get(), window)) {
    const PropertyReply reply(xcb_get_property_reply(
        c.get(),
        xcb_get_property(c.get(), 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, kLargestPaste / 4),
        nullptr));
    if (reply && reply->type == utf8 && reply->format == 8 && reply->bytes_after == 0) {
      const auto* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
      text = SecretText(std::string_view(value, static_cast<std::size_t>(
                                                    xcb_get_property_value_length(reply.get()))));
    }
  }
  // What is left of the text in the connection's read buffer goes under a reply of zeros,
  // read only once all of it has arrived, so that one read fills the whole buffer.
  static constexpr std::array<std::uint8_t, kReadBuffer> kZeros{};
  xcb_change_property(c.get(), XCB_PROP_MODE_REPLACE, window, property, XCB_ATOM_STRING, 8,
                      kReadBuffer, kZeros.data());
  const xcb_get_property_cookie_t zeros =
      xcb_get_property(c.get(), 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, kReadBuffer / 4);
  xcb_flush(c.get());
  wait_for_bytes(c.get(), sizeof(xcb_get_property_reply_t) + kReadBuffer);
  const PropertyReply scrubbed(xcb_get_property_reply(c.get(), zeros, nullptr));
  return text;
}

}  // namespace klov
