// Small helpers shared by the test programs: vector files and hex literals.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "ser/bytes.h"
#include "ser/hex.h"

namespace klov::test {

inline std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A published vector file from tests/vectors.
inline nlohmann::json load_vectors(const std::string& name) {
  return nlohmann::json::parse(read_text_file(std::string(KLOV_VECTORS_DIR) + "/" + name));
}

// Bytes of a hex literal; a malformed literal is a fault in the test itself.
inline Bytes hex(std::string_view text) {
  auto bytes = from_hex(text);
  if (!bytes) throw std::invalid_argument("bad hex in test: " + std::string(text));
  return *bytes;
}

}  // namespace klov::test
