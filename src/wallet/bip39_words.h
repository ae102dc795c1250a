// The BIP-39 English word list, inside the program.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace klov::bip39 {

inline constexpr std::size_t kWordCount = 2048;

// In list order, which is also ascending byte order; every word has 3 to 8 letters a-z.
extern const std::array<std::string_view, kWordCount> kEnglish;

}  // namespace klov::bip39
