// Which modal dialog is open: exactly one value at a time, None when no dialog is open.
// The value is changed only through GuiApp::open_dialog (and the frame's own put-back),
// and a dialog never closes itself: it asks the frame through its DialogRequests.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "crypto/secret.h"
#include "wallet/history.h"
#include "wallet/payments.h"

namespace klov {

struct Dialog {
  struct None {};
  struct Send {};
  struct Review {
    std::unique_ptr<PreparedPayment> payment;
  };
  struct Sent {
    std::string txid;  // 64 hex digits
  };
  struct AddressBook {};
  struct Options {};
  struct Connections {};
  struct About {};
  struct TransactionDetails {
    std::unique_ptr<HistoryRow> row;
  };
  struct RecoveryWarning {};
  struct RecoveryWords {
    SecretString words;  // 24 words separated by single spaces; wiped when dropped
  };
  struct Passphrase {};
  struct Restore {};
  struct Notice {
    std::string title;
    std::string text;
  };

  using Value = std::variant<None, Send, Review, Sent, AddressBook, Options, Connections, About,
                             TransactionDetails, RecoveryWarning, RecoveryWords, Passphrase,
                             Restore, Notice>;

  Dialog() = default;
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  Dialog(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: any variant converts

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  bool is_none() const { return is<None>(); }

  Value value;
};

// The variant's name ("Notice", "Send", ...), for the accessibility output.
std::string_view dialog_name(const Dialog& dialog);

}  // namespace klov
