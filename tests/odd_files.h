// Things other than a small regular file, standing where a program's file should be.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/bounded_file.h"

namespace klov::test {

struct OddFile {
  std::string name;
  std::function<bool(const std::filesystem::path&)> make;  // false: could not be made
  FileReadError::Kind refusal;
};

// Each makes its thing at the path; the sparse files take no room on the disk.
inline std::vector<OddFile> odd_files(std::size_t max_bytes) {
  namespace fs = std::filesystem;
  const auto sparse = [](std::uintmax_t size) {
    return [size](const fs::path& p) {
      { std::ofstream(p, std::ios::binary); }
      fs::resize_file(p, size);
      return true;
    };
  };
  return {
      {"pipe with no writer", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
       FileReadError::Kind::NotRegular},
      {"link to /dev/zero",
       [](const fs::path& p) {
         fs::create_symlink("/dev/zero", p);
         return true;
       },
       FileReadError::Kind::NotRegular},
      {"folder", [](const fs::path& p) { return fs::create_directory(p); },
       FileReadError::Kind::System},
      {"sparse file one byte over the bound", sparse(max_bytes + 1), FileReadError::Kind::TooLarge},
      {"sparse file of 6 GiB", sparse(std::uintmax_t{6} << 30), FileReadError::Kind::TooLarge},
  };
}

}  // namespace klov::test
