// settings.json: the window's only saved state (mining at start, the miner's thread count,
// whether the recovery phrase was written down). Read once when the window opens, written
// whole whenever the user changes one of the three values.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace klov {

class Node;

struct Settings {
  bool generate = false;
  std::optional<std::size_t> threads;  // absent: the command line decides
  bool phrase_seen = false;
  friend bool operator==(const Settings&, const Settings&) = default;
};

inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kSettingsTempFile = "settings.tmp";
// A longer file is damaged: nothing we write comes near it.
inline constexpr std::size_t kSettingsMaxBytes = 65'536;

// The file's text: pretty-printed JSON, two-space indent, keys in the order generate,
// threads, phrase_seen, no line break after the closing brace.
std::string format_settings(const Settings& settings);

// None when the text is damaged. Accepted: an object holding "generate" and
// "phrase_seen" as booleans and "threads" missing, null or a non-negative integer, other
// keys skipped whatever their value, no key twice; or an array of exactly those three
// values in that order; white space around tokens and nothing after the value.
std::optional<Settings> parse_settings(std::string_view text);

// The settings of the data folder; the defaults when the file is missing, unreadable,
// not a regular file (a pipe there never holds the start), too long or damaged. Never
// reports anything.
Settings read_settings(const std::filesystem::path& data_dir);

// Puts the settings into the node's miner: a thread count (0 counts as 1, at most the
// processor count) and mining switched on when "generate" is true (false leaves the
// command line's choice). Plain atomic stores.
void apply_settings(Node& node, const Settings& settings);

// Writes the file through settings.tmp and a rename, so that a failed write never leaves
// a truncated file behind. Failures are ignored: the values stay in force for this run.
void write_settings(const std::filesystem::path& data_dir, const Settings& settings);

}  // namespace klov
