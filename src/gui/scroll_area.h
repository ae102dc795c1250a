// A vertical scroll area only as tall as its contents, up to a greatest height: the
// dialog's own contents, the peers of Connections, the contacts of the Address book.
// Its contents are measured as they are drawn, so it takes its height from the frame
// before; a change of that height asks for one more frame (take_scroll_area_change).
#pragma once

#include <imgui.h>

namespace klov {

class ScrollArea {
 public:
  // As wide as the available width. Requires: inside a frame, on the window thread.
  ScrollArea(const char* id, float max_height);
  ~ScrollArea();
  ScrollArea(const ScrollArea&) = delete;
  ScrollArea& operator=(const ScrollArea&) = delete;

  // Ends it before the object goes (for a caller that draws on below it in the same
  // scope); once only.
  void end();

 private:
  ImGuiID id_;
  float height_;
  bool open_ = true;
};

// Whether some scroll area's contents changed height since the last call: the frame then
// needs to be drawn once more to take the new height.
bool take_scroll_area_change();

}  // namespace klov
