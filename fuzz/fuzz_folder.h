// A folder of its own for the files a fuzz target writes, made once per run, in memory
// where the system has such a place, and removed when the run ends.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_check.h"

namespace klov::fuzz {

inline const std::filesystem::path& run_folder() {
  // Never destroyed, so that the removal at exit, which runs after the destructors of
  // later statics, still has it.
  static const std::filesystem::path* const folder = [] {
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? "/dev/shm"
                                           : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "klov-fuzz-XXXXXX").string();
    check(mkdtemp(tmpl.data()) != nullptr);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(run_folder(), ec);
    });
    return new std::filesystem::path(tmpl);
  }();
  return *folder;
}

}  // namespace klov::fuzz
