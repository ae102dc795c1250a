/*
 * Passes requests from other threads to the attached poster under one mutex, while the repaint
 * deadline travels between frame code and shell on the main thread without it.
 */
#include "gui/window_signal.h"

#include <utility>

namespace klov {

void WindowSignal::post(Request r) {
  std::lock_guard lock(mutex_);
  if (r == Request::Repaint) ++repaints_;
  else close_ = true;
  if (poster_) poster_(r);
}

void WindowSignal::request_repaint_after(std::chrono::milliseconds delay) {
  const auto at = std::chrono::steady_clock::now() + delay;
  if (!deadline_ || at < *deadline_) deadline_ = at;
}

std::optional<std::chrono::steady_clock::time_point> WindowSignal::take_repaint_deadline() {
  return std::exchange(deadline_, std::nullopt);
}

void WindowSignal::attach(std::function<void(Request)> poster) {
  std::lock_guard lock(mutex_);
  poster_ = std::move(poster);
}

// Waits for a post() in progress, so once this returns the old poster is not called again.
void WindowSignal::detach() {
  std::lock_guard lock(mutex_);
  poster_ = nullptr;
}

std::uint64_t WindowSignal::repaints() const {
  std::lock_guard lock(mutex_);
  return repaints_;
}

bool WindowSignal::close_requested() const {
  std::lock_guard lock(mutex_);
  return close_;
}

}  // namespace klov
