/*
 * Computes the swinging pickaxe as a pure function of time and paints it separately. pickaxe_pose
 * works in the icon's own coordinates, and paint_pickaxe shifts each point by the origin o, so one
 * pose can be painted anywhere.
 */
#include "gui/mining_icon.h"

#include <cmath>

#include "gui/theme.h"

namespace klov {
namespace {

ImVec2 add(ImVec2 a, ImVec2 b) { return {a.x + b.x, a.y + b.y}; }
ImVec2 scaled(ImVec2 v, double k) {
  return {static_cast<float>(v.x * k), static_cast<float>(v.y * k)};
}

const ImVec2 kPivot{9.4f, 13.6f};
const ImVec2 kStoneMin{19.0f, 11.5f}, kStoneMax{26.0f, 18.5f};
// Where the blade strikes the stone's top edge.
constexpr double kImpactX = 21.0, kImpactY = 11.5;

}  // namespace

PickaxePose pickaxe_pose(double t) {
  PickaxePose pose;
  // The fraction of the current swing, from 0 up to but not including 1: 2.25 swings give 0.25.
  const double p = t / kSwingSeconds - std::floor(t / kSwingSeconds);
  pose.phase = p;
  double e;
  // e is the lift. It eases from 0 to 1 over the first 65% of the swing, then drops back to 0,
  // fastest at the end, where the blow lands.
  if (p < 0.65) {
    const double u = p / 0.65;
    e = u * u * (3 - 2 * u);
  } else {
    const double u = (p - 0.65) / 0.35;
    e = 1 - u * u;
  }
  // Screen y grows downwards, so negative angles point up: -0.62 radians at the strike, -1.95 at
  // the top.
  const double a = -0.62 - 1.33 * e;
  const ImVec2 d{static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
  const ImVec2 n{-d.y, d.x};
  pose.pivot = kPivot;
  pose.head = add(kPivot, scaled(d, 12.5));
  // At phase 0 the first blade point comes to about (21.0, 11.5), the impact point. A change to
  // the pivot, the handle length or the angles must move kImpactX and kImpactY too.
  pose.blade = {add(pose.head, add(scaled(n, 5), scaled(d, -1.8))), add(pose.head, scaled(d, 0.6)),
                add(pose.head, add(scaled(n, -5), scaled(d, -1.8)))};
  // The sparks fly just after the blow: D grows from 2 to 7 while the radius shrinks from 1.2 to
  // 0.3.
  if (p < 0.18) {
    const double s = p / 0.18;
    const double D = 2 + 5 * s;
    pose.sparks = true;
    pose.spark_radius = static_cast<float>(0.3 + 0.9 * (1 - s));
    pose.spark_centres = {ImVec2(static_cast<float>(kImpactX - D), static_cast<float>(kImpactY - 1.6 * D)),
                          ImVec2(static_cast<float>(kImpactX + 0.6 * D), static_cast<float>(kImpactY - 2 * D)),
                          ImVec2(static_cast<float>(kImpactX + 1.6 * D), static_cast<float>(kImpactY - D))};
  }
  return pose;
}

void paint_pickaxe(ImDrawList& draw, ImVec2 o, const PickaxePose& pose) {
  draw.AddRectFilled(add(o, kStoneMin), add(o, kStoneMax), kGreyText, 1.0f);
  draw.AddLine(add(o, pose.pivot), add(o, pose.head), kGreyText, 1.4f);
  const ImVec2 blade[3] = {add(o, pose.blade[0]), add(o, pose.blade[1]), add(o, pose.blade[2])};
  draw.AddPolyline(blade, 3, kWhite, ImDrawFlags_None, 1.6f);
  if (pose.sparks)
    for (const ImVec2& c : pose.spark_centres) draw.AddCircleFilled(add(o, c), pose.spark_radius, kWhite);
}

}  // namespace klov
