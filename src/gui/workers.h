// The slow actions of the dialogs (preparing and sending a payment, showing the recovery
// words, setting the passphrase, restoring a wallet), each on a detached thread of its
// own that posts exactly one WorkerResult back to the window and asks it to repaint. At
// most one runs at a time: starting one sets GuiApp::busy and only a handled result
// clears it. Secrets are moved into the worker and wiped there before the result goes.
#pragma once

#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "crypto/secret.h"
#include "gui/secret_text.h"
#include "ser/bytes.h"
#include "types/amount.h"
#include "wallet/payments.h"

namespace klov {

class GuiApp;

struct WorkerResult {
  struct Prepared {
    std::expected<PreparedPayment, std::string> payment;
  };
  struct Sent {
    std::expected<Hash32, std::string> txid;
  };
  struct Words {
    std::expected<SecretString, std::string> words;  // wiped when dropped
  };
  struct PassphraseSet {
    std::expected<void, std::string> done;
  };
  struct Restored {
    std::expected<std::filesystem::path, std::string> backup;
  };

  using Value = std::variant<Prepared, Sent, Words, PassphraseSet, Restored>;
  Value value;
};

// The worker-result channel: unbounded, any number of senders, the window's main thread
// its only receiver. A send never blocks; once the receiver is gone it drops the message.
class ResultChannel {
 public:
  bool send(WorkerResult result);
  std::optional<WorkerResult> try_receive();
  // The receiver is gone: what waits is dropped, and so is every later message.
  void close();

 private:
  std::mutex mutex_;
  std::deque<WorkerResult> queue_;  // guarded by mutex_
  bool closed_ = false;             // guarded by mutex_
};

class ResultSender {
 public:
  explicit ResultSender(std::shared_ptr<ResultChannel> channel) : channel_(std::move(channel)) {}
  // False, the message dropped, when the window has closed.
  bool send(WorkerResult result) const { return channel_->send(std::move(result)); }

 private:
  std::shared_ptr<ResultChannel> channel_;
};

class ResultReceiver {
 public:
  explicit ResultReceiver(std::shared_ptr<ResultChannel> channel) : channel_(std::move(channel)) {}
  ResultReceiver(ResultReceiver&&) noexcept = default;
  ResultReceiver& operator=(ResultReceiver&&) noexcept = default;
  ~ResultReceiver() {
    if (channel_) channel_->close();
  }
  std::optional<WorkerResult> try_receive() const { return channel_->try_receive(); }

 private:
  std::shared_ptr<ResultChannel> channel_;
};

struct ResultChannelEnds {
  ResultSender sender;
  ResultReceiver receiver;
};
ResultChannelEnds make_result_channel();

// Each sets GuiApp::busy, empties GuiApp::error and starts its worker. The dialog button
// that calls it is enabled only while busy is false.
//
// Node::prepare_payment with the passphrase (none when empty).
void start_review_payment_task(GuiApp& app, std::string pay_to, Amount amount, std::string note,
                               SecretText passphrase);
// Node::send_payment.
void start_send_payment_task(GuiApp& app, PreparedPayment payment);
// Wallet::recovery_phrase under the wallet lock.
void start_show_phrase_task(GuiApp& app, SecretText passphrase);
// Wallet::set_passphrase under the wallet lock (current: none when empty).
void start_set_passphrase_task(GuiApp& app, SecretText current, SecretText next);
// Wallet::restore under the wallet lock, for the running network.
void start_restore_task(GuiApp& app, SecretText words);

inline constexpr std::string_view kPassphraseSetTitle = "Passphrase set";
inline constexpr std::string_view kPassphraseSetText =
    "You will need it every time you send Klov. If you forget it, only your 24-word recovery "
    "phrase can get your Klov back.";
inline constexpr std::string_view kRestoredTitle = "Wallet restored";
inline constexpr std::string_view kRestoredText =
    "Klov is now looking through the block chain for your Klov. The wallet you had before was "
    "saved as ";

}  // namespace klov
