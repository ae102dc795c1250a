// Reading a whole file that may not be what its name says. Only a regular file is read,
// and only when it holds at most the caller's bound: a pipe, a device or a folder at the
// path, or a file of many gigabytes, can neither hold the program nor take its memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace klov {

struct FileReadError {
  enum class Kind {
    System,      // the system refused (missing, no permission, a folder, an I/O error)
    NotRegular,  // a device, pipe or socket, links followed: never opened for reading
    TooLarge,    // more bytes than the caller's bound
  };
  Kind kind = Kind::System;
  std::string text;  // the system's error text, "not a regular file" or "larger than N bytes"
  friend bool operator==(const FileReadError&, const FileReadError&) = default;
};

// A regular file open for reading whose size was at most the bound when it was opened.
// Closes itself.
class BoundedFile {
 public:
  // Looks before opening (opening a device may act on it) and again at what was opened
  // (something else may stand there by then); a pipe cannot hold the open.
  static std::expected<BoundedFile, FileReadError> open(const std::filesystem::path& path,
                                                        std::size_t max_bytes);
  BoundedFile(BoundedFile&& other) noexcept;
  BoundedFile& operator=(BoundedFile&&) = delete;
  ~BoundedFile();

  std::size_t size() const { return size_; }
  // Reads the file from its start into `out`, which holds size() bytes; the count read
  // (less when the file shrank). A file that grew since it was opened is refused
  // ("the file changed while it was read").
  std::expected<std::size_t, FileReadError> read_into(std::span<std::byte> out);

 private:
  BoundedFile(int fd, std::size_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::size_t size_;
};

// The whole file at path in a Buffer (std::string, or a wiping buffer for secrets): any
// type with resize(n), data() and size() over bytes.
template <class Buffer>
std::expected<Buffer, FileReadError> read_bounded_file(const std::filesystem::path& path,
                                                       std::size_t max_bytes) {
  auto file = BoundedFile::open(path, max_bytes);
  if (!file) return std::unexpected(std::move(file.error()));
  Buffer out;
  out.resize(file->size());
  auto read = file->read_into(std::as_writable_bytes(std::span(out.data(), out.size())));
  if (!read) return std::unexpected(std::move(read.error()));
  out.resize(*read);
  return out;
}

}  // namespace klov
