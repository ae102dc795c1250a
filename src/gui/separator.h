// The toolkit's horizontal separator as the window draws it: a line across the available
// width in the middle of its own spacing.
#pragma once

namespace klov {

inline constexpr float kSeparatorSpacing = 6.0f;

// The line with `spacing` points of room, half above and half below it.
void separator(float spacing = kSeparatorSpacing);

}  // namespace klov
