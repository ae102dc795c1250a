/*
 * Converts the settings to JSON text and back, and carries them to the file and into the miner.
 * The parser calls SettingsReader for each token; its value callbacks pass through value(), which
 * uses the nesting depth to pick out the top level. A callback that returns false stops the parse,
 * and read_settings() then takes the defaults for everything, so one bad value discards the others
 * as well.
 */
#include "gui/settings.h"

#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/bounded_file.h"
#include "platform/parallel.h"
#include "service/node.h"
#include "wallet/file_io.h"

namespace klov {
namespace {

// Reads the values of the file's top level; nested values are only walked past.
class SettingsReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<Settings> result() const {
    if (!top_seen_ || failed_) return std::nullopt;
    // An array must have supplied all three values, while an object may omit "threads" but neither
    // flag.
    if (in_array_ ? index_ != 3 : !(has_generate_ && has_phrase_seen_)) return std::nullopt;
    return settings_;
  }

  bool null() override { return value(Kind::Null, 0, false); }
  bool boolean(bool b) override { return value(Kind::Bool, 0, b); }
  bool number_integer(number_integer_t n) override {
    // A negative number becomes Other, which is refused for a known field but passes under an
    // unknown key.
    return n < 0 ? value(Kind::Other, 0, false)
                 : value(Kind::Unsigned, static_cast<std::uint64_t>(n), false);
  }
  bool number_unsigned(number_unsigned_t n) override { return value(Kind::Unsigned, n, false); }
  bool number_float(number_float_t, const string_t&) override {
    return value(Kind::Other, 0, false);
  }
  bool string(string_t&) override { return value(Kind::Other, 0, false); }
  bool binary(binary_t&) override { return fail(); }
  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    // Repeats are refused for unknown keys too; inside nested objects keys are not looked at.
    if (!keys_.insert(k).second) return fail();
    key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return fail();
  }

 private:
  enum class Kind { Null, Bool, Unsigned, Other, Nested };

  bool fail() {
    failed_ = true;
    return false;
  }
  // A container inside the top level is itself one value there: it takes up a place in an array,
  // and under "generate" it fails. In {"x": {"generate": 1}} the inner value lies at depth 2 and
  // is skipped.
  bool open(bool array) {
    if (depth_ == 0) {
      top_seen_ = true;
      in_array_ = array;
    } else if (depth_ == 1 && !value(Kind::Nested, 0, false)) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  // One value at the top level (anything deeper is skipped).
  bool value(Kind kind, std::uint64_t number, bool flag) {
    if (depth_ == 0) return fail();  // a bare value instead of an object or array
    if (depth_ != 1) return true;
    std::string_view field;
    if (in_array_) {
      static constexpr std::string_view kOrder[] = {"generate", "threads", "phrase_seen"};
      if (index_ >= 3) return fail();
      // The position stands in for the key: [true, null, false] turns generate on, leaves threads
      // unset and phrase_seen off. A fourth value fails just above.
      field = kOrder[index_++];
    } else {
      field = key_;
    }
    if (field == "generate" || field == "phrase_seen") {
      if (kind != Kind::Bool) return fail();
      (field == "generate" ? settings_.generate : settings_.phrase_seen) = flag;
      (field == "generate" ? has_generate_ : has_phrase_seen_) = true;
    } else if (field == "threads") {
      // Null leaves the count unset, which differs from 0. A number too large for size_t is
      // refused, not cut down.
      if (kind == Kind::Null) settings_.threads.reset();
      else if (kind == Kind::Unsigned && number <= std::numeric_limits<std::size_t>::max())
        settings_.threads = static_cast<std::size_t>(number);
      else return fail();
    }
    return true;
  }

  Settings settings_;
  std::set<std::string> keys_;
  std::string key_;
  int depth_ = 0;
  std::size_t index_ = 0;
  bool top_seen_ = false, in_array_ = false, failed_ = false;
  bool has_generate_ = false, has_phrase_seen_ = false;
};

std::string_view flag_text(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string format_settings(const Settings& s) {
  std::string out = "{\n  \"generate\": ";
  out += flag_text(s.generate);
  out += ",\n  \"threads\": ";
  // An unset count is written as null, which parse_settings() reads back as unset.
  out += s.threads ? std::to_string(*s.threads) : "null";
  out += ",\n  \"phrase_seen\": ";
  out += flag_text(s.phrase_seen);
  out += "\n}";
  return out;
}

std::optional<Settings> parse_settings(std::string_view text) {
  // The reader would skip a byte-order mark, which is no white space.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  SettingsReader reader;
  // The last argument makes the parser refuse anything but white space after the value.
  if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true))
    return std::nullopt;
  return reader.result();
}

Settings read_settings(const std::filesystem::path& data_dir) {
  auto text = read_bounded_file<std::string>(data_dir / kSettingsFile, kSettingsMaxBytes);
  if (!text) return {};
  return parse_settings(*text).value_or(Settings{});
}

void apply_settings(Node& node, const Settings& s) {
  if (s.threads) {
    const std::size_t p = logical_processors();
    // With 8 processors, 0 becomes 1, 4 stays 4 and 64 becomes 8; if the processor count is
    // unknown (0), the result is 1.
    const std::size_t n = *s.threads == 0 ? 1 : std::min(*s.threads, p == 0 ? 1 : p);
    node.miner.threads = static_cast<unsigned>(n);
  }
  if (s.generate) node.miner.generate = true;
}

// Both names lie in the data folder, as a rename can replace a file in one step only within one
// file system.
void write_settings(const std::filesystem::path& data_dir, const Settings& s) {
  const std::string text = format_settings(s);
  (void)replace_file_durably(data_dir / kSettingsTempFile, data_dir / kSettingsFile,
                             as_bytes(text));
}

}  // namespace klov
