// Starting another program: by its absolute path, with its arguments handed over one by
// one (no shell reads them), without waiting for it and keeping nothing of it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace klov {

// Starts `program` with `args` as its arguments, each arriving exactly as given. The child
// inherits this process's folder, environment and standard streams. It is never waited
// for; on Linux a detached thread collects its exit status, so that it does not linger
// once it ends. The system's error text when it cannot be started.
std::expected<void, std::string> start_program(const std::filesystem::path& program,
                                               const std::vector<std::string>& args);

}  // namespace klov
