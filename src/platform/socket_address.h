// IP addresses and socket addresses as values: their standard text forms, the IPv4-mapped
// form, loopback, and hashing under the per-process key (peers choose these values).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace klov {

// An IPv4 or IPv6 address. An IPv6 address carries no flow information and no scope.
class IpAddress {
 public:
  IpAddress() = default;
  static IpAddress v4(std::array<std::uint8_t, 4> octets);
  static IpAddress v6(std::array<std::uint8_t, 16> octets);

  bool is_v4() const { return !v6_; }
  // 4 bytes for IPv4, 16 for IPv6, in network order.
  std::span<const std::uint8_t> octets() const { return {bytes_.data(), v6_ ? 16u : 4u}; }

  // ::ffff:a.b.c.d becomes a.b.c.d; every other address is returned unchanged.
  IpAddress unmapped() const;
  // The 16 bytes of IPv6 (IPv4 in its mapped form).
  std::array<std::uint8_t, 16> to_v6_bytes() const;

  // IPv4 127.0.0.0/8, or exactly ::1.
  bool is_loopback() const;

  // Dotted IPv4 ("10.0.0.1") or the IPv6 text of RFC 5952 ("2001:db8::1").
  std::string to_string() const;
  // Either of those forms (IPv6 without brackets or scope); none for anything else.
  static std::optional<IpAddress> parse(std::string_view text);

  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 in the first four, the rest zero
};

// A decimal port of one to five digits, at most 65535; none for anything else.
std::optional<std::uint16_t> parse_port(std::string_view text);

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  // "1.2.3.4:9483" or "[2001:db8::1]:9483".
  std::string to_string() const;
  // Exactly those forms: a decimal port of at most five digits up to 65535; none else.
  static std::optional<SocketAddress> parse(std::string_view text);

  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace klov

template <>
struct std::hash<klov::IpAddress> {
  std::size_t operator()(const klov::IpAddress& ip) const noexcept;
};
template <>
struct std::hash<klov::SocketAddress> {
  std::size_t operator()(const klov::SocketAddress& a) const noexcept;
};
