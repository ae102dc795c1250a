// The pickaxe of the status bar that swings at a stone while the miner hashes: its pose at
// an instant, and the painting of that pose into a 28 x 20 point area.
#pragma once

#include <array>

#include <imgui.h>

namespace klov {

inline const ImVec2 kMiningIconSize{28.0f, 20.0f};
// One swing.
inline constexpr double kSwingSeconds = 0.9;

// Points relative to the area's top-left corner, y downward.
struct PickaxePose {
  double phase = 0;  // 0 to 1 over one swing
  ImVec2 pivot, head;
  std::array<ImVec2, 3> blade;
  bool sparks = false;  // only just after the blow
  std::array<ImVec2, 3> spark_centres;
  float spark_radius = 0;
};

// The pose at t seconds of the window's input time: the pick rises smoothly for 65 % of
// the swing and falls, accelerating, for the rest; sparks fly for the first 18 %.
PickaxePose pickaxe_pose(double t);

// Paints the stone, the handle, the blade and the sparks, in that order, at `origin`.
void paint_pickaxe(ImDrawList& draw, ImVec2 origin, const PickaxePose& pose);

}  // namespace klov
