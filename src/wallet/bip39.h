// BIP-39 mnemonics with the English word list: entropy to words and back, checksum
// included. Word lookups scan the whole list with masks, so the secret chooses neither a
// branch nor a table address (only the words' lengths show, as they do in the text).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "crypto/secret.h"
#include "ser/bytes.h"

namespace klov::bip39 {

// The words of 16, 20, 24, 28 or 32 bytes of entropy (12 to 24 words) joined by single
// blanks. Any other length gives an empty text.
SecretString encode(ByteView entropy);

// The entropy of a mnemonic given as lower-case words separated by single blanks.
// Refusals give the reason: "it has N words, not 12, 15, 18, 21 or 24", "word N is not
// in the BIP-39 English word list" (N counted from 1) or "its checksum does not match".
std::expected<SecretBytes, std::string> decode(std::string_view mnemonic);

}  // namespace klov::bip39
