/*
 * Converts IP addresses and ports between bytes and text, and hashes them. Both families share one
 * 16-byte array and a family flag, and text is accepted only if the whole of it fits the expected
 * form. SocketAddress::parse splits the text and leaves the halves to parse_port and
 * IpAddress::parse, while the hashes lay out a fixed-size key for keyed_hash.
 */
#include "platform/socket_address.h"

#include <arpa/inet.h>

#include <cstring>

#include "ser/keyed_hash.h"

namespace klov {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits give at most 99999, so value cannot overflow before the range check. Leading zeros
  // are allowed: "00080" is 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) {
  IpAddress ip;
  // The other twelve bytes stay zero from the initializer; the defaulted comparison covers all
  // sixteen and relies on it.
  std::memcpy(ip.bytes_.data(), octets.data(), 4);
  return ip;
}

IpAddress IpAddress::v6(std::array<std::uint8_t, 16> octets) {
  IpAddress ip;
  ip.v6_ = true;
  ip.bytes_ = octets;
  return ip;
}

IpAddress IpAddress::unmapped() const {
  if (!v6_ || std::memcmp(bytes_.data(), kMappedPrefix.data(), kMappedPrefix.size()) != 0)
    return *this;
  return v4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

std::array<std::uint8_t, 16> IpAddress::to_v6_bytes() const {
  if (v6_) return bytes_;
  std::array<std::uint8_t, 16> out{};
  std::memcpy(out.data(), kMappedPrefix.data(), kMappedPrefix.size());
  std::memcpy(out.data() + 12, bytes_.data(), 4);
  return out;
}

bool IpAddress::is_loopback() const {
  if (!v6_) return bytes_[0] == 127;
  for (std::size_t i = 0; i < 15; ++i)
    if (bytes_[i] != 0) return false;
  return bytes_[15] == 1;
}

std::string IpAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6_ ? AF_INET6 : AF_INET, bytes_.data(), text, sizeof text);
  return text;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // Longer than any address text: refused before copying.
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  std::array<std::uint8_t, 16> raw{};
  if (inet_pton(AF_INET, copy.c_str(), raw.data()) == 1) return v4({raw[0], raw[1], raw[2], raw[3]});
  if (inet_pton(AF_INET6, copy.c_str(), raw.data()) == 1) return v6(raw);
  return std::nullopt;
}

std::string SocketAddress::to_string() const {
  const std::string host = ip.to_string();
  const std::string p = std::to_string(port);
  return ip.is_v4() ? host + ":" + p : "[" + host + "]:" + p;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  // The last colon is the separator, since IPv6 text has colons of its own.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto ip = IpAddress::parse(host);
  // IPv6 only in brackets, IPv4 never.
  if (!ip || ip->is_v4() == bracketed) return std::nullopt;
  return SocketAddress{*ip, *port};
}

}  // namespace klov

std::size_t std::hash<klov::IpAddress>::operator()(const klov::IpAddress& ip) const noexcept {
  // The family byte keeps 1.2.3.4 apart from the IPv6 address with the same first bytes.
  std::array<std::uint8_t, 17> key{};
  key[0] = ip.is_v4() ? 4 : 6;
  const auto octets = ip.octets();
  std::memcpy(key.data() + 1, octets.data(), octets.size());
  return klov::keyed_hash(key);
}

std::size_t std::hash<klov::SocketAddress>::operator()(const klov::SocketAddress& a) const noexcept {
  std::array<std::uint8_t, 19> key{};
  key[0] = a.ip.is_v4() ? 4 : 6;
  const auto octets = a.ip.octets();
  std::memcpy(key.data() + 1, octets.data(), octets.size());
  // The port sits at a fixed place behind all sixteen address bytes, of which IPv4 leaves twelve
  // zero, so equal addresses build equal keys.
  key[17] = static_cast<std::uint8_t>(a.port);
  key[18] = static_cast<std::uint8_t>(a.port >> 8);
  return klov::keyed_hash(key);
}
