// The wallet's file operations: whole-file reads into wiped buffers and durable writes.
// Files that hold the seed are created readable and writable by the user alone (0600)
// and are flushed to the disk before anything relies on them. Failures are the system's
// error text ("Permission denied"), for the caller to prefix.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "crypto/secret.h"
#include "platform/bounded_file.h"
#include "ser/bytes.h"

namespace klov {

// Whether anything (a file, a folder, a link even if dangling) stands at the path. Any
// failure to find out, other than the path's absence, is an error, so that a wallet that
// cannot be seen is never mistaken for a missing one.
std::expected<bool, std::string> path_exists(const std::filesystem::path& path);

// A longer wallet.dat is damaged: far past what a wallet that saves itself whole every
// few seconds can hold, and it keeps a file of many gigabytes from taking the memory.
inline constexpr std::size_t kWalletMaxBytes = std::size_t{1} << 30;

// The whole of a regular file of at most kWalletMaxBytes, read into a wiping buffer.
// Refusals are read_bounded_file's: a device, pipe or socket (links followed) and a
// longer file before a byte is read, a folder as the system says.
std::expected<SecretBytes, FileReadError> read_secret_file(const std::filesystem::path& path);

// Writes bytes to tmp (created 0600, or truncated and set to 0600; a link there is
// refused, and a pipe fails the write rather than hold it), flushes it to the disk,
// closes it and renames it over path in one step; then flushes the folder. Until the
// rename nothing at path changes; a partly written tmp may remain after a failure.
std::expected<void, std::string> replace_file_durably(const std::filesystem::path& tmp,
                                                      const std::filesystem::path& path,
                                                      ByteView bytes);

// Writes bytes into a file that must not exist yet (created 0600), flushes it and its
// folder to the disk. An existing file is never touched ("File exists").
std::expected<void, std::string> create_file_durably(const std::filesystem::path& path,
                                                     ByteView bytes);

// Writes bytes to path, creating it (0600) or truncating it, and flushes it to the disk.
// A pipe at path fails the write rather than hold it.
std::expected<void, std::string> overwrite_file_durably(const std::filesystem::path& path,
                                                        ByteView bytes);

}  // namespace klov
