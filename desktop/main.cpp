// The program's entry: options, the node, the RPC server when asked, then the window.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gui/run_gui.h"
#include "node/config.h"
#include "platform/message_box.h"
#include "platform/stop_signal.h"
#include "rpc/start.h"
#include "service/node.h"
#ifdef KLOV_GUI_TEST
#include "gui/test_hook.h"
#endif

namespace klov {
namespace {

// The process ends without running static destructors: detached threads may still be
// using what they would destroy.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// The line on standard error comes first, so that a run without a display is never left
// waiting on a box that nobody can see.
void show_fatal_error(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  show_error_box("Klov", text);
}

[[noreturn]] void fail(const std::string& text) {
  show_fatal_error(text);
  end_process(1);
}

[[noreturn]] void program_main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
#ifdef KLOV_GUI_TEST
  take_test_socket_option(args);
#endif
  auto config = Config::from_args(args);
  if (!config) fail(config.error());
  if (!config->commands.empty()) fail("Klov takes no commands. Use klovd for the command line.");
  const bool server = config->server;
  config->commands.clear();

  // A termination request that comes while the node starts waits until there is a stop
  // flag to set; the node's threads inherit the blocked mask and leave signals to this one.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  auto node = Node::start(std::move(*config));
  if (!node) fail(node.error());
  request_stop_on_signals(&(*node)->stop);
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
  if (server) {
    // No Node::shutdown on a failure: the node's threads end with the process.
    if (auto rpc = start_rpc_server(*node); !rpc) fail(rpc.error());
  }

  // The entry keeps a handle to the end, so the stop flag outlives any late signal.
  auto shown = run_gui(*node);
  if (!shown) fail(shown.error());
  end_process(0);
}

}  // namespace
}  // namespace klov

int main(int argc, char** argv) { klov::program_main(argc, argv); }
