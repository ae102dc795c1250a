// Built only for ThreadSanitizer runs: two threads write one plain counter, so the run
// must report a data race. It proves that the suppressions the tests run under hide no
// race in our own code.
#include <cstdio>
#include <thread>

namespace {

int g_counter = 0;

__attribute__((noinline)) void bump() {
  for (int i = 0; i < 1000; ++i) ++g_counter;
}

}  // namespace

int main() {
  std::thread a(bump), b(bump);
  a.join();
  b.join();
  std::printf("%d\n", g_counter);
  return 0;
}
