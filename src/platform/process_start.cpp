#include "platform/process_start.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "platform/thread.h"

extern char** environ;
#endif

namespace klov {

#ifdef _WIN32
namespace {

// One argument as the Windows command-line rules read it back: quoted when it holds a
// blank, a tab or a quote (or is empty), backslashes doubled only before a quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace

std::expected<void, std::string> start_program(const std::filesystem::path& program,
                                               const std::vector<std::string>& args) {
  std::wstring line;
  append_quoted(line, program.filename().wstring());
  for (const std::string& arg : args) {
    line += L' ';
    append_quoted(line, std::filesystem::path(arg).wstring());
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // The full path as the program to run: the command line only carries the arguments.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process))
    return std::unexpected("cannot start " + program.string() + " (error " +
                           std::to_string(GetLastError()) + ")");
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

#else

std::expected<void, std::string> start_program(const std::filesystem::path& program,
                                               const std::vector<std::string>& args) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program.filename().string());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (const int err = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); err != 0)
    return std::unexpected("cannot start " + program.string() + ": " + std::strerror(err));
  spawn_detached([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}

#endif

}  // namespace klov
