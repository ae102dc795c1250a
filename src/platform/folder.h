// The data folder on this platform. It holds the seed until a passphrase is set, so a
// folder the program makes for it is its owner's alone.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace klov {

// Creates the folder and every missing parent. A last component made here gets exactly
// mode 0700, whatever the umask; failing to set that fails the whole call, as failing to
// make it would (the empty folder stays). A folder that already stands there, or a link
// to one, keeps the rights its user gave it. A trailing separator names the same folder.
// Failure: the system's error text ("Not a directory").
std::expected<void, std::string> create_private_folder(const std::filesystem::path& path);

}  // namespace klov
