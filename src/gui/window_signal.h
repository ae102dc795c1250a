// What other threads may ask of the window (a frame drawn now, or the window closed), and
// what the window's own frame code may ask of its shell (another frame after a delay).
// The shell attaches a poster while the window exists; before and after that every
// request is counted and otherwise dropped, so a thread that outlives the window is
// harmless.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace klov {

class WindowSignal {
 public:
  enum class Request { Repaint, Close };

  // Any thread.
  void request_repaint() { post(Request::Repaint); }
  void request_close() { post(Request::Close); }

  // Main thread, inside a frame: draw another frame once `delay` has passed, even
  // without input. The earliest of the frame's requests wins.
  void request_repaint_after(std::chrono::milliseconds delay);
  // The shell: the deadline asked for since the last call, cleared.
  std::optional<std::chrono::steady_clock::time_point> take_repaint_deadline();

  // The shell: from now on requests go to `poster` (called under this object's lock, so
  // it must only queue). detach() ends that before the window goes away.
  void attach(std::function<void(Request)> poster);
  void detach();

  std::uint64_t repaints() const;
  bool close_requested() const;

 private:
  void post(Request r);

  mutable std::mutex mutex_;
  std::function<void(Request)> poster_;  // guarded by mutex_
  std::uint64_t repaints_ = 0;           // guarded by mutex_
  bool close_ = false;                   // guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // main thread only
};

}  // namespace klov
