#include "gui/workers.h"

#include <utility>

#include "gui/gui_app.h"
#include "platform/thread.h"
#include "service/node.h"
#include "types/transaction.h"

namespace klov {
namespace {

// One visitor made of several lambdas: std::visit picks the overload by alternative, and a
// WorkerResult alternative without a matching lambda fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The view points into text, so a body wipes its secret after the call that uses the view, not
// before.
std::optional<std::string_view> optional_text(const SecretText& text) {
  if (text.empty()) return std::nullopt;
  return text.view();
}

// Runs the body on a detached thread: it calls the node or the wallet and wipes its own
// secrets; its result then goes back through the channel and the window repaints.
template <class Body>
void start_worker(GuiApp& app, Body body) {
  app.busy = true;
  app.error.clear();
  // Behind a pointer so that the lambda can be copied without copying the secrets, and so that the
  // body can wipe its members although the lambda is not mutable.
  auto job = std::make_shared<Body>(std::move(body));
  // The lambda copies what it needs out of app and holds no reference to it, as a detached thread
  // can outlive the app.
  spawn_detached([job, sender = app.result_tx, node = app.node, window = app.window] {
    WorkerResult result = (*job)(*node);
    // Queued before the repaint is asked for: the other way round, the frame could run first, find
    // nothing, and the window would sleep with the result waiting.
    sender.send(std::move(result));
    window->request_repaint();
  });
}

}  // namespace

bool ResultChannel::send(WorkerResult result) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(result));
  return true;
}

std::optional<WorkerResult> ResultChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  WorkerResult r = std::move(queue_.front());
  queue_.pop_front();
  return r;
}

void ResultChannel::close() {
  // Declared before the lock and so destroyed after its release: the waiting results are freed
  // without holding up a sender.
  std::deque<WorkerResult> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(queue_);
}

ResultChannelEnds make_result_channel() {
  auto channel = std::make_shared<ResultChannel>();
  return {ResultSender(channel), ResultReceiver(channel)};
}

void start_review_payment_task(GuiApp& app, std::string pay_to, Amount amount, std::string note,
                               SecretText passphrase) {
  struct Body {
    std::string pay_to;
    Amount amount;
    std::string note;
    SecretText passphrase;
    WorkerResult operator()(Node& node) {
      auto prepared = node.prepare_payment(pay_to, amount, note, optional_text(passphrase));
      passphrase.wipe();
      return {WorkerResult::Prepared{std::move(prepared)}};
    }
  };
  start_worker(app, Body{std::move(pay_to), amount, std::move(note), std::move(passphrase)});
}

void start_send_payment_task(GuiApp& app, PreparedPayment payment) {
  struct Body {
    PreparedPayment payment;
    WorkerResult operator()(Node& node) {
      return {WorkerResult::Sent{node.send_payment(payment)}};
    }
  };
  start_worker(app, Body{std::move(payment)});
}

void start_show_phrase_task(GuiApp& app, SecretText passphrase) {
  struct Body {
    SecretText passphrase;
    WorkerResult operator()(Node& node) {
      auto words = node.recovery_phrase(optional_text(passphrase));
      passphrase.wipe();
      return {WorkerResult::Words{std::move(words)}};
    }
  };
  start_worker(app, Body{std::move(passphrase)});
}

void start_set_passphrase_task(GuiApp& app, SecretText current, SecretText next) {
  struct Body {
    SecretText current, next;
    WorkerResult operator()(Node& node) {
      auto done = node.set_passphrase(optional_text(current), next.view());
      current.wipe();
      next.wipe();
      return {WorkerResult::PassphraseSet{std::move(done)}};
    }
  };
  start_worker(app, Body{std::move(current), std::move(next)});
}

void start_restore_task(GuiApp& app, SecretText words) {
  struct Body {
    SecretText words;
    WorkerResult operator()(Node& node) {
      auto backup = node.restore(words.view());
      words.wipe();
      return {WorkerResult::Restored{std::move(backup)}};
    }
  };
  start_worker(app, Body{std::move(words)});
}

void GuiApp::handle_result(WorkerResult result) {
  busy = false;
  auto show_error = [this](const std::string& text) { error = text; };
  std::visit(
      Overloaded{
          [&](WorkerResult::Prepared& r) {
            if (!r.payment) return show_error(r.payment.error());
            open_dialog(Dialog::Review{std::make_unique<PreparedPayment>(std::move(*r.payment))});
          },
          [&](WorkerResult::Sent& r) {
            if (!r.txid) return show_error(r.txid.error());
            // Cleared after success alone; a failed send returns above and keeps the form filled
            // in for another try.
            pay_to = std::string();
            amount = std::string();
            note = std::string();
            open_dialog(Dialog::Sent{hash_to_hex(*r.txid)});
          },
          [&](WorkerResult::Words& r) {
            if (!r.words) return show_error(r.words.error());
            open_dialog(Dialog::RecoveryWords{std::move(*r.words)});
          },
          [&](WorkerResult::PassphraseSet& r) {
            if (!r.done) return show_error(r.done.error());
            open_dialog(Dialog::Notice{std::string(kPassphraseSetTitle),
                                       std::string(kPassphraseSetText)});
          },
          [&](WorkerResult::Restored& r) {
            if (!r.backup) return show_error(r.backup.error());
            open_dialog(Dialog::Notice{std::string(kRestoredTitle),
                                       std::string(kRestoredText) + r.backup->string() + "."});
          },
      },
      result.value);
}

}  // namespace klov
