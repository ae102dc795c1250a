// Showing a folder in the desktop's file manager. The program that does it (xdg-open on
// Linux, explorer.exe on Windows) is started by its absolute path in the system's own
// folders only: never looked up through PATH, the program's folder or the current folder,
// where a planted program of that name would run instead.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace klov {

// The first of `folders` that holds an executable regular file named `name`, as its full
// path; none when no folder does.
std::optional<std::filesystem::path> find_program_in(std::string_view name,
                                                     std::span<const std::filesystem::path> folders);

// The folders searched for the opener: /usr/bin and /bin on Linux, the Windows folder on
// Windows.
std::vector<std::filesystem::path> system_program_folders();

// The opener's full path, or none when the system has none.
std::optional<std::filesystem::path> folder_opener();

// Starts the opener with the folder, unchanged, as its one argument, without waiting.
// The error text when there is no opener or it cannot be started.
std::expected<void, std::string> open_folder(const std::filesystem::path& folder);

}  // namespace klov
