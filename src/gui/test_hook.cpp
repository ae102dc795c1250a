/*
 * Runs text commands from a Unix socket on the window's main thread. The socket thread sits in
 * serve, cuts the byte stream into lines and passes each through submit, which stores it in
 * command_, pushes a wake event and sleeps until reply_ is filled or the hook stops. The main loop
 * answers the wake with handle_wake, and run_command then queues input events or changes the app
 * directly. Since submit blocks, one command at most is under way. take_test_socket_option has to
 * run before start, which creates no hook without a path.
 */
#include "gui/test_hook.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>

#include "crypto/secret.h"
#include "gui/gui_app.h"
#include "wallet/data.h"

namespace klov {
namespace {

std::string g_socket_path;  // set once by the program's entry

// Splits at single spaces into at most limit words; the last one keeps the rest of the line,
// spaces included. With limit 3, "post error no disk space" gives "post", "error" and "no disk
// space". Two spaces in a row give an empty word.
std::vector<std::string> words_of(const std::string& line, std::size_t limit) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < line.size() && out.size() + 1 < limit) {
    const std::size_t end = line.find(' ', at);
    if (end == std::string::npos) break;
    out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  if (at < line.size()) out.push_back(line.substr(at));
  return out;
}

// The byte count of a UTF-8 character, read from the high bits of its first byte: 0xC3 >> 5 is 6,
// so two bytes. What fits no shorter form counts as four, so the caller has to clamp the result to
// the bytes left.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  return 4;
}

std::optional<SDL_Scancode> scancode_of(const std::string& name) {
  if (name == "Escape") return SDL_SCANCODE_ESCAPE;
  if (name == "Enter") return SDL_SCANCODE_RETURN;
  if (name == "Tab") return SDL_SCANCODE_TAB;
  if (name == "Backspace") return SDL_SCANCODE_BACKSPACE;
  if (name == "Space") return SDL_SCANCODE_SPACE;
  if (name == "End") return SDL_SCANCODE_END;
  return std::nullopt;
}

struct Key {
  SDL_Scancode code;
  Uint16 mod = KMOD_NONE;
};

std::optional<Key> key_of(const std::string& name) {
  static constexpr std::string_view kCtrl = "Ctrl+";
  // Only a capital letter matches here; SDL numbers the letters' scancodes in a row, so 'C' is
  // SDL_SCANCODE_A + 2. "Ctrl+Enter" is longer and falls through to the named keys.
  if (name.size() == kCtrl.size() + 1 && name.starts_with(kCtrl) && name.back() >= 'A' &&
      name.back() <= 'Z')
    return Key{static_cast<SDL_Scancode>(SDL_SCANCODE_A + (name.back() - 'A')), KMOD_LCTRL};
  if (name.starts_with(kCtrl))
    if (auto code = scancode_of(name.substr(kCtrl.size()))) return Key{*code, KMOD_LCTRL};
  if (auto code = scancode_of(name)) return Key{*code};
  return std::nullopt;
}

std::optional<int> number(const std::vector<std::string>& words, std::size_t i) {
  if (i >= words.size()) return std::nullopt;
  int n = 0;
  const std::string& w = words[i];
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), n);
  // The whole word must be the number: "12x", an empty word and a value too large for int all give
  // nothing. Negative numbers pass, so callers check the range themselves.
  if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
  return n;
}

std::string word(const std::vector<std::string>& words, std::size_t i) {
  return i < words.size() ? words[i] : std::string();
}

std::optional<Dialog> dialog_of(const std::string& name) {
  if (name == "None") return Dialog{};
  if (name == "Send") return Dialog::Send{};
  if (name == "AddressBook") return Dialog::AddressBook{};
  if (name == "Options") return Dialog::Options{};
  if (name == "Connections") return Dialog::Connections{};
  if (name == "About") return Dialog::About{};
  if (name == "RecoveryWarning") return Dialog::RecoveryWarning{};
  if (name == "Passphrase") return Dialog::Passphrase{};
  if (name == "Restore") return Dialog::Restore{};
  return std::nullopt;
}

}  // namespace

void take_test_socket_option(std::vector<std::string>& args) {
  static constexpr std::string_view kOption = "-testsocket=";
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (it->starts_with(kOption)) {
      g_socket_path = it->substr(kOption.size());
      // Erasing invalidates the iterator, so the loop has to end here; only the first such option
      // is taken out.
      args.erase(it);
      return;
    }
  }
}

std::unique_ptr<TestHook> TestHook::start(SDL_Window* window, Uint32 wake_type, Sint32 wake_code) {
  if (g_socket_path.empty()) return nullptr;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero too, which the copy below brings along.
  if (g_socket_path.size() >= sizeof addr.sun_path) return nullptr;
  std::memcpy(addr.sun_path, g_socket_path.c_str(), g_socket_path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  ::unlink(g_socket_path.c_str());
  // bind creates the socket's file and fails when the path already exists, hence the unlink just
  // before.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<TestHook> hook(new TestHook(window, wake_type, wake_code, fd, g_socket_path));
  // The thread uses the bare pointer, so the hook must outlive it; the destructor joins it for
  // that reason.
  hook->thread_ = std::thread([h = hook.get()] { h->serve(); });
  return hook;
}

TestHook::TestHook(SDL_Window* window, Uint32 wake_type, Sint32 wake_code, int listen_fd,
                   std::string path)
    : window_(window),
      wake_type_(wake_type),
      wake_code_(wake_code),
      listen_fd_(listen_fd),
      path_(std::move(path)) {}

// Wakes the socket thread wherever it may block, then joins it: the client's shutdown ends a read,
// the notification ends the wait in submit, and the listening socket's shutdown ends accept4. The
// listening descriptor is closed only after the join, while no thread can still be using its
// number.
TestHook::~TestHook() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (client_fd_ >= 0) ::shutdown(client_fd_, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::unlink(path_.c_str());
}

void TestHook::serve() {
  for (;;) {
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    {
      std::lock_guard lock(mutex_);
      // The hook may stop between accept4 and this lock. The destructor then found no client to
      // shut down, and without this check the read below could block its join for good.
      if (stopped_) {
        ::close(client);
        return;
      }
      client_fd_ = client;
    }
    std::string in;
    char piece[4096];
    for (bool open = true; open;) {
      const ssize_t n = ::read(client, piece, sizeof piece);
      if (n <= 0) break;
      in.append(piece, static_cast<std::size_t>(n));
      wipe_memory(piece, sizeof piece);
      // One read may bring several lines or part of one: "tree\nsy" runs "tree" and keeps "sy"
      // until the rest arrives.
      for (std::size_t nl; (nl = in.find('\n')) != std::string::npos;) {
        std::string line = in.substr(0, nl);
        in.erase(0, nl + 1);
        std::string answer = submit(std::move(line));
        static constexpr char kNewline = '\n';
        if (::write(client, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()) ||
            ::write(client, &kNewline, 1) != 1)
          open = false;
        wipe_string(answer);
      }
    }
    wipe_string(in);
    {
      std::lock_guard lock(mutex_);
      // Cleared before the close, so that the destructor never shuts down a number that has since
      // been given to another descriptor.
      client_fd_ = -1;
    }
    ::close(client);
  }
}

std::string TestHook::submit(std::string line) {
  std::unique_lock lock(mutex_);
  if (stopped_) {
    wipe_string(line);
    return "closed";
  }
  command_ = std::move(line);
  reply_.reset();
  SDL_Event e{};
  e.type = wake_type_;
  e.user.code = wake_code_;
  SDL_PushEvent(&e);
  // The wait releases the mutex, which handle_wake needs to fetch the command; the main thread
  // cannot take it before this point even if the event arrives at once.
  cv_.wait(lock, [&] { return reply_.has_value() || stopped_; });
  if (!reply_) return "closed";
  return std::exchange(reply_, std::nullopt).value();
}

void TestHook::reply(std::string text) {
  {
    std::lock_guard lock(mutex_);
    reply_ = std::move(text);
  }
  cv_.notify_all();
}

// SDL queues a copy of the event; the one held here is wiped because it may carry typed text.
void TestHook::push(SDL_Event e) {
  SDL_PushEvent(&e);
  wipe_memory(&e, sizeof e);
}

// Takes the command out under the lock but runs it without, because reply locks the same mutex and
// would deadlock. The swap also empties command_, so a further wake event finds nothing to run.
void TestHook::handle_wake(GuiApp& app, const std::function<void()>& draw_frame) {
  std::optional<std::string> line;
  {
    std::lock_guard lock(mutex_);
    line.swap(command_);
  }
  if (!line) return;
  run_command(app, *line, draw_frame);
  wipe_string(*line);
}

// Each command must lead to exactly one reply, or submit goes on waiting. For input commands "ok"
// means only that the events are queued; a test sends sync to learn that they were handled.
void TestHook::run_command(GuiApp& app, const std::string& line,
                           const std::function<void()>& draw_frame) {
  const std::vector<std::string> w = words_of(line, 3);
  const std::string verb = word(w, 0);
  const Uint32 id = SDL_GetWindowID(window_);
  if (verb == "tree") return reply(frame_json(last_));  // wiped by serve once sent
  if (verb == "move" || verb == "click") {
    const auto x = number(w, 1), y = number(w, 2);
    if (!x || !y) return reply("error: needs X Y");
    SDL_Event m{};
    // The motion goes first, so that the pointer is already at the target when the button goes
    // down.
    m.type = SDL_MOUSEMOTION;
    m.motion.windowID = id;
    m.motion.x = *x;
    m.motion.y = *y;
    push(m);
    if (verb == "click") {
      SDL_Event down{};
      down.type = SDL_MOUSEBUTTONDOWN;
      down.button.windowID = id;
      down.button.button = SDL_BUTTON_LEFT;
      down.button.state = SDL_PRESSED;
      down.button.clicks = 1;
      down.button.x = *x;
      down.button.y = *y;
      push(down);
      SDL_Event up = down;
      up.type = SDL_MOUSEBUTTONUP;
      up.button.state = SDL_RELEASED;
      push(up);
    }
    return reply("ok");
  }
  if (verb == "type") {
    auto text = secret_from_hex(word(w, 1));
    if (!text) return reply("error: bad hex");
    // One event per character: the hex "4ac3a9" becomes a one-byte event and a two-byte one. The
    // zeroed event leaves a terminating zero after the copied bytes.
    for (std::size_t at = 0; at < text->size();) {
      const std::size_t n =
          std::min(utf8_length(static_cast<unsigned char>((*text)[at])), text->size() - at);
      SDL_Event e{};
      e.type = SDL_TEXTINPUT;
      e.text.windowID = id;
      std::memcpy(e.text.text, text->data() + at, n);
      push(e);
      at += n;
    }
    return reply("ok");
  }
  if (verb == "key") {
    auto key = key_of(word(w, 1));
    if (!key) return reply("error: unknown key");
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.windowID = id;
    e.key.state = SDL_PRESSED;
    e.key.keysym.scancode = key->code;
    // The key symbol follows the active keyboard layout, while the scancode names the physical
    // key.
    e.key.keysym.sym = SDL_GetKeyFromScancode(key->code);
    e.key.keysym.mod = key->mod;
    push(e);
    e.type = SDL_KEYUP;
    e.key.state = SDL_RELEASED;
    e.key.keysym.mod = KMOD_NONE;  // the modifier goes up with the key
    push(e);
    return reply("ok");
  }
  if (verb == "sync") {
    sync_waiting_ = true;  // answered once the window idles
    return;
  }
  if (verb == "screenshot") {
    if (w.size() < 2) return reply("error: needs a path");
    screenshot_path_ = w[1];  // answered once the next frame is written
    return;
  }
  if (verb == "busy") {
    app.busy = word(w, 1) == "1";
    return reply("ok");
  }
  if (verb == "open" && word(w, 1) == "TransactionDetails") {
    // The history row of that index in the frame's view.
    const auto index = number(w, 2);
    const auto& rows = *app.view.history;
    if (!index || *index < 0 || static_cast<std::size_t>(*index) >= rows.size())
      return reply("error: no such row");
    // The dialog gets its own copy of the row, independent of the history list, which a later view
    // may replace.
    app.open_dialog(Dialog::TransactionDetails{std::make_unique<HistoryRow>(rows[*index])});
    return reply("ok");
  }
  if (verb == "open") {
    auto dialog = dialog_of(word(w, 1));
    if (!dialog) return reply("error: unknown dialog");
    app.open_dialog(std::move(*dialog));
    return reply("ok");
  }
  if (verb == "post") {
    WorkerResult result{WorkerResult::PassphraseSet{}};
    if (word(w, 1) == "error")
      result.value = WorkerResult::PassphraseSet{std::unexpected(word(w, 2))};
    else if (word(w, 1) != "passphrase_set")
      return reply("error: unknown result");
    // The thread borrows result by reference, which holds only because it is joined before result
    // goes out of scope.
    std::thread worker([sender = app.result_tx, window = app.window, &result] {
      sender.send(std::move(result));
      window->request_repaint();
    });
    worker.join();
    return reply("ok");
  }
  if (verb == "settings") {
    // Split again with room for four words: the limit of 3 above would leave "null 0" of "settings
    // 1 null 0" as one word.
    const std::vector<std::string> v = words_of(line, 4);
    const auto threads = number(v, 2);
    if (v.size() != 4 || (!threads && v[2] != "null")) return reply("error: needs G T P");
    app.generate = v[1] == "1";
    app.threads.reset();
    if (threads) app.threads = static_cast<std::size_t>(*threads);
    app.phrase_seen = v[3] == "1";
    app.save_settings();
    return reply("ok");
  }
  if (verb == "frames") {
    const auto n = number(w, 1);
    if (!n || *n <= 0) return reply("error: needs a count");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < *n; ++i) draw_frame();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    // Whole microseconds, rounded down: 50000 over 3 frames gives 16666.
    return reply(std::to_string(us.count() / *n));
  }
  reply("error: unknown command");
}

void TestHook::frame_begin() { begin_widget_tree(); }

void TestHook::frame_laid_out(GuiApp& app) {
  // The old labels are wiped before the assignment below releases their memory.
  wipe_widget_tree(last_.widgets);
  last_ = record_frame(end_widget_tree(), app, ++frame_);
}

void TestHook::frame_rendered(int w, int h) {
  if (screenshot_path_) {
    const bool ok = write_frame_png(*screenshot_path_, w, h);
    // Cleared whether or not the file was written, so one command yields one attempt and one
    // reply.
    screenshot_path_.reset();
    reply(ok ? "ok" : "error: cannot write the screenshot");
  }
}

void TestHook::idle() {
  // Events still in the queue put the answer off to a later idle call; SDL_HasEvents only looks
  // and removes none.
  if (sync_waiting_ && !SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT)) {
    sync_waiting_ = false;
    reply("ok");
  }
}

}  // namespace klov
