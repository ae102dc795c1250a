// Runs the real program as a child process with its output in files, for end-to-end tests.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "test_util.h"

namespace klov::test {

class Program {
 public:
  // Starts the binary with args; env entries "NAME=value" are set, "NAME" alone unset.
  Program(const std::string& binary, const std::vector<std::string>& args,
          const std::filesystem::path& work_dir, const std::vector<std::string>& env = {})
      : out_(work_dir / ("out-" + std::to_string(counter()))),
        err_(work_dir / ("err-" + std::to_string(counter()++))) {
    pid_ = fork();
    if (pid_ == 0) {
      int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(err, 2);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      if (chdir(work_dir.c_str()) != 0) _exit(127);
      for (const std::string& e : env) {
        auto eq = e.find('=');
        if (eq == std::string::npos) unsetenv(e.c_str());
        else setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(binary.c_str()));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
  }
  // Killed and waited for, however long its end takes, so that no program outlives its
  // test and its data folder.
  ~Program() {
    if (exit_code_ || pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  void signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // The exit code, or none when it did not end in time (or died by a signal: -signal).
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!exit_code_) {
      int status;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      else if (std::chrono::steady_clock::now() > end) return std::nullopt;
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exit_code_;
  }

  std::string out() const { return read_or_empty(out_); }
  std::string err() const { return read_or_empty(err_); }

  // Waits until the condition holds; false when the time runs out or the program ended.
  template <class F>
  bool wait_for(F&& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      int status;
      if (!exit_code_ && waitpid(pid_, &status, WNOHANG) == pid_)
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      if (exit_code_) return done();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  static std::string read_or_empty(const std::filesystem::path& p) {
    try {
      return read_text_file(p.string());
    } catch (...) {
      return {};
    }
  }

  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

}  // namespace klov::test
