// What a running program's memory holds: one pass over every readable and writable
// mapping of the process (the heap, the stacks, the libraries' data; not the files'
// text, nor a sanitizer's shadow), looking for many texts at once, each as UTF-8 and as
// UTF-16.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace klov::test {

struct Held {
  bool utf8 = false, utf16 = false;
  bool any() const { return utf8 || utf16; }
};

// For each text, whether the memory holds it, in each encoding. The texts are ASCII;
// their UTF-16 form is each byte followed by a zero byte.
inline std::vector<Held> memory_holding(pid_t pid, const std::vector<std::string>& texts) {
  std::vector<std::string> needles;
  for (const std::string& t : texts) {
    needles.push_back(t);
    std::string wide;
    for (char c : t) wide.append({c, '\0'});
    needles.push_back(std::move(wide));
  }
  std::size_t longest = 0;
  for (const std::string& n : needles) longest = std::max(longest, n.size());
  std::vector<bool> found(needles.size(), false);
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
  EXPECT_GE(mem, 0);
  constexpr std::uint64_t kChunk = 1 << 20;
  constexpr std::uint64_t kLargestData = std::uint64_t{4} << 30;
  std::string chunk;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, name;
    in >> range >> perms >> offset >> dev >> inode >> name;
    if (perms[0] != 'r' || perms[1] != 'w' || name == "[vvar]" || name == "[vsyscall]") continue;
    const auto dash = range.find('-');
    const std::uint64_t lo = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t hi = std::stoull(range.substr(dash + 1), nullptr, 16);
    // No data of the program's own comes near this size: a larger mapping is the
    // address sanitizer's shadow (terabytes, nearly all of it never touched).
    if (hi - lo > kLargestData) continue;
    for (std::uint64_t at = lo; at < hi; at += kChunk) {
      // Each chunk overlaps the next by the longest needle, so none falls between two.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(hi - at, kChunk + longest));
      chunk.resize(n);
      const ssize_t got = ::pread(mem, chunk.data(), n, static_cast<off_t>(at));
      if (got <= 0) continue;
      const std::string_view view(chunk.data(), static_cast<std::size_t>(got));
      for (std::size_t i = 0; i < needles.size(); ++i)
        if (!found[i] && view.find(needles[i]) != std::string_view::npos) found[i] = true;
    }
  }
  ::close(mem);
  std::vector<Held> held(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) held[i] = {found[2 * i], found[2 * i + 1]};
  return held;
}

}  // namespace klov::test
