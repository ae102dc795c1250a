// Whole files that survive a power cut: written beside the target, flushed, moved over
// it in one step, and the folder flushed so that the move itself lasts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace klov {

// Writes the bytes to tmp (created readable and writable by the user alone, or
// truncated; a link at tmp is refused, a pipe fails the write), flushes it, closes it
// and renames it over path; then flushes the folder (best effort: some file systems
// refuse). Until the rename nothing at path changes; a partly written tmp may remain
// after a failure. Fails with the system's error text.
std::expected<void, std::string> replace_whole_file(const std::filesystem::path& tmp,
                                                    const std::filesystem::path& path,
                                                    std::string_view bytes);

// Writes every byte to the open file fd, flushes it to the disk and closes it; fd is closed
// whatever happens. A failed close counts as a failed write. Fails with the system's
// error text.
std::expected<void, std::string> write_sync_close(int fd, std::span<const std::uint8_t> bytes);

// Flushes the folder holding file, so that a new name or a rename there lasts. Best
// effort: the file's own data is flushed already, and some file systems refuse.
void sync_folder_of(const std::filesystem::path& file);

}  // namespace klov
