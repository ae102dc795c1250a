/*
 * Keeps the address table in a JSON file. Loading feeds the parser's events through a state
 * machine that collects entries on the side, and the table is touched only once the whole text was
 * accepted. Saving copies the table under its lock, then encodes and writes the copy with that
 * lock released.
 */
#include "net/peers_file.h"

#include <nlohmann/json.hpp>

#include <bit>
#include <cstdint>
#include <limits>
#include <mutex>

#include "platform/bounded_file.h"
#include "platform/durable_file.h"
#include "service/node.h"

namespace klov {
namespace {

using json = nlohmann::json;

// Follows the parser's events and refuses at the first one that does not fit the
// layout. The parser itself checks the JSON grammar (iteratively, so depth costs no
// stack) and that nothing but white space follows the array.
class PeersReader : public nlohmann::json_sax<json> {
 public:
  // Grows as elements close, so after a refusal it may hold the entries before the bad one; use it
  // only when the parse succeeded and done() is true.
  AddressEntries entries;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }  // only negatives
  bool number_unsigned(number_unsigned_t value) override { return number(value); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return false; }

  bool string(string_t& value) override {
    if (skipping()) return scalar();
    if (state_ == State::Address) {
      auto addr = SocketAddress::parse(value);
      if (!addr) return false;
      addr_ = *addr;
      state_ = State::Record;
      return true;
    }
    return scalar();
  }

  bool start_object(std::size_t) override {
    if (skipping()) return open_skip();
    if (state_ != State::Record) return false;
    // One reader serves all elements, so the values and bits of the previous record must be
    // cleared here.
    info_ = {};
    have_ = 0;
    state_ = State::Member;
    return true;
  }

  bool key(string_t& name) override {
    // Names inside a skipped value mean nothing: a "seen" nested in an unknown member neither sets
    // the field nor counts as a repeat.
    if (skip_depth_ > 0) return true;
    if (state_ != State::Member) return false;
    // The position of a name is both its bit in have_ and its case in number(): "ok" is 2, so it
    // sets bit value 4.
    static constexpr const char* kNames[4] = {"seen", "tried", "ok", "fails"};
    field_ = -1;
    for (int i = 0; i < 4; ++i)
      if (name == kNames[i]) field_ = i;
    if (field_ >= 0 && (have_ & (1u << field_)) != 0) return false;  // repeated
    state_ = field_ >= 0 ? State::MemberValue : State::SkipValue;
    return true;
  }

  bool end_object() override {
    if (skip_depth_ > 0) return close_skip();
    if (state_ != State::Member || have_ != 0xF) return false;
    state_ = State::ElementEnd;
    return true;
  }

  // An array can open in three places outside skipped values: the whole list, one element, and a
  // record in its four-number form.
  bool start_array(std::size_t) override {
    if (skipping()) return open_skip();
    switch (state_) {
      case State::Top: state_ = State::Elements; return true;
      case State::Elements: state_ = State::Address; return true;
      case State::Record:
        info_ = {};
        have_ = 0;
        state_ = State::Numbers;
        return true;
      default: return false;
    }
  }

  bool end_array() override {
    if (skip_depth_ > 0) return close_skip();
    switch (state_) {
      case State::Numbers:
        if (have_ != 0xF) return false;
        state_ = State::ElementEnd;
        return true;
      // No value is accepted in this state, so an element with a third item has already been
      // refused.
      case State::ElementEnd:
        if (entries.size() < MAX_ADDRESSES) entries.emplace_back(addr_, info_);
        state_ = State::Elements;
        return true;
      // An empty list also ends here, going from Top to Elements to Done, and gives no entries.
      case State::Elements: state_ = State::Done; return true;
      default: return false;
    }
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool done() const { return state_ == State::Done; }

 private:
  enum class State : std::uint8_t {
    Top, Elements, Address, Record, Member, MemberValue, SkipValue, Numbers, ElementEnd, Done
  };

  // SkipValue means an unknown member's value is still to come; a depth above 0 means the parser
  // is inside that value.
  bool skipping() const { return skip_depth_ > 0 || state_ == State::SkipValue; }
  bool open_skip() {
    ++skip_depth_;
    return true;
  }
  bool close_skip() {
    // For an unknown member holding [1,{}] the depth goes 1, 2, 1, 0, and only the last step
    // returns to the record's next member.
    if (--skip_depth_ == 0) state_ = State::Member;
    return true;
  }

  // A value that is not an unsigned integer.
  bool scalar() {
    // Inside a skipped container a plain value changes nothing; when it is the unknown member's
    // whole value, it ends the skip below.
    if (skip_depth_ > 0) return true;
    if (state_ != State::SkipValue) return false;
    state_ = State::Member;
    return true;
  }

  bool number(std::uint64_t value) {
    if (skipping()) return scalar();
    int field;
    if (state_ == State::MemberValue) {
      field = field_;
      state_ = State::Member;
    } else if (state_ == State::Numbers) {
      if (have_ == 0xF) return false;  // a fifth number
      // The bits fill from the lowest up in this form, so the run of low ones is the next field's
      // index: with two numbers read, have_ is 0b0011 and the next is field 2, "ok".
      field = std::countr_one(have_);
    } else {
      return false;
    }
    switch (field) {
      case 0: info_.seen = value; break;
      case 1: info_.tried = value; break;
      case 2: info_.ok = value; break;
      default:
        if (value > std::numeric_limits<std::uint32_t>::max()) return false;
        info_.fails = static_cast<std::uint32_t>(value);
    }
    have_ |= 1u << field;
    return true;
  }

  State state_ = State::Top;
  std::size_t skip_depth_ = 0;
  SocketAddress addr_;
  AddrInfo info_;
  unsigned have_ = 0;  // bit i: field i was given
  int field_ = -1;
};

}  // namespace

std::string encode_peers_json(const AddressEntries& entries) {
  std::string out = "[";
  for (const auto& [addr, info] : entries) {
    // Before the first entry the text is just the opening bracket, so only later entries get a
    // comma in front.
    if (out.size() > 1) out += ',';
    out += "[\"" + addr.to_string() + "\",{\"seen\":" + std::to_string(info.seen) +
           ",\"tried\":" + std::to_string(info.tried) + ",\"ok\":" + std::to_string(info.ok) +
           ",\"fails\":" + std::to_string(info.fails) + "}]";
  }
  out += ']';
  return out;
}

std::optional<AddressEntries> parse_peers_json(std::string_view text) {
  PeersReader reader;
  if (!json::sax_parse(text, &reader) || !reader.done()) return std::nullopt;
  return std::move(reader.entries);
}

void load_peers(Node& node) {
  auto text = read_bounded_file<std::string>(node.data_dir / "peers.json", kPeersFileMaxBytes);
  if (!text) return;
  auto entries = parse_peers_json(*text);
  if (!entries) return;
  // Taken after reading and parsing, so file work never holds up users of the table. Entries
  // already there stay unless the file names the same address.
  std::lock_guard lock(node.net.addresses_mutex);
  for (const auto& [addr, info] : *entries) node.net.addresses[addr] = info;
}

void save_peers(Node& node) {
  // Held until the file is replaced, because every save writes the same peers.tmp and two at once
  // could mix their contents. It is taken before addresses_mutex.
  std::lock_guard saving(node.net.save_mutex);
  AddressEntries entries;
  {
    std::lock_guard lock(node.net.addresses_mutex);
    entries.assign(node.net.addresses.begin(), node.net.addresses.end());
  }
  (void)replace_whole_file(node.data_dir / "peers.tmp", node.data_dir / "peers.json",
                           encode_peers_json(entries));
}

}  // namespace klov
