// The texts of the status bar that the dialogs use too.
#pragma once

#include <string>

namespace klov {

// "0 H/s", "12 H/s", "1.50 kH/s", "2.35 MH/s", "1.00 GH/s": two decimals from a thousand
// up, none below.
std::string format_hash_rate(double rate);

}  // namespace klov
