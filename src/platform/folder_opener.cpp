/*
 * Finds the desktop's folder opener in a fixed list of system folders and starts it on a given
 * folder. open_folder asks folder_opener for the full path, which searches the system folders in
 * order, and passes it to start_program, so PATH plays no part in the choice.
 */
#include "platform/folder_opener.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "platform/process_start.h"

namespace klov {
namespace {

#ifdef _WIN32
constexpr std::string_view kOpener = "explorer.exe";
#else
constexpr std::string_view kOpener = "xdg-open";
#endif

bool executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  // With the error code overload, a missing or unreadable path gives false instead of throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return false;
#ifdef _WIN32
  return true;
#else
  return ::access(path.c_str(), X_OK) == 0;
#endif
}

}  // namespace

std::optional<std::filesystem::path> find_program_in(std::string_view name,
                                                     std::span<const std::filesystem::path> folders) {
  for (const std::filesystem::path& folder : folders) {
    // Only absolute folders: a relative one would be read against the current folder.
    if (!folder.is_absolute()) continue;
    std::filesystem::path candidate = folder / std::filesystem::path(name);
    if (executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> system_program_folders() {
#ifdef _WIN32
  wchar_t buffer[MAX_PATH];
  const UINT n = GetWindowsDirectoryW(buffer, MAX_PATH);
  // The call gives 0 on failure and the needed size when the buffer is too small. The empty list
  // then makes folder_opener find nothing.
  if (n == 0 || n >= MAX_PATH) return {};
  return {std::filesystem::path(std::wstring(buffer, n))};
#else
  return {"/usr/bin", "/bin"};
#endif
}

std::optional<std::filesystem::path> folder_opener() {
  const std::vector<std::filesystem::path> folders = system_program_folders();
  return find_program_in(kOpener, folders);
}

std::expected<void, std::string> open_folder(const std::filesystem::path& folder) {
  const auto opener = folder_opener();
  if (!opener) return std::unexpected("no " + std::string(kOpener) + " in the system's folders");
  return start_program(*opener, {folder.string()});
}

}  // namespace klov
