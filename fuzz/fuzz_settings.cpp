// settings.json over any text: the reader takes exactly what a plain reading with a
// general JSON parser takes (an object with "generate" and "phrase_seen" as booleans,
// "threads" missing, null or a non-negative integer, no key twice; or an array of those
// three values in order), with the same values, and what it takes writes out as a text
// it reads back the same.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gui/settings.h"
#include "fuzz_check.h"

using namespace klov;
using fuzz::check;
using nlohmann::json;

namespace {

std::optional<bool> flag_of(const json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

// The threads value, or false when it is none of the accepted kinds.
bool threads_of(const json& v, std::optional<std::size_t>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (v.is_number_unsigned()) {
    out = static_cast<std::size_t>(v.get<std::uint64_t>());
    return true;
  }
  // "-0" is an integer that is not negative.
  if (v.is_number_integer() && v.get<std::int64_t>() == 0) {
    out = 0;
    return true;
  }
  return false;
}

std::optional<Settings> plain_reading(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  bool twice = false;
  std::set<std::string> keys;
  const json::parser_callback_t note_keys = [&](int depth, json::parse_event_t event,
                                                json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 &&
        !keys.insert(parsed.get<std::string>()).second)
      twice = true;
    return true;
  };
  const json doc = json::parse(text, note_keys, false);
  if (doc.is_discarded() || twice) return std::nullopt;
  Settings s;
  if (doc.is_array()) {
    if (doc.size() != 3) return std::nullopt;
    auto generate = flag_of(doc[0]);
    auto seen = flag_of(doc[2]);
    if (!generate || !seen || !threads_of(doc[1], s.threads)) return std::nullopt;
    s.generate = *generate;
    s.phrase_seen = *seen;
    return s;
  }
  if (!doc.is_object() || !doc.contains("generate") || !doc.contains("phrase_seen"))
    return std::nullopt;
  auto generate = flag_of(doc["generate"]);
  auto seen = flag_of(doc["phrase_seen"]);
  if (!generate || !seen) return std::nullopt;
  if (doc.contains("threads") && !threads_of(doc["threads"], s.threads)) return std::nullopt;
  s.generate = *generate;
  s.phrase_seen = *seen;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<Settings> read = parse_settings(text);
  check(read == plain_reading(text));
  if (read) {
    const std::string written = format_settings(*read);
    check(parse_settings(written) == read);
    check(format_settings(*parse_settings(written)) == written);
  }
  return 0;
}
