// Real-time helpers of the socket and program tests: bounded waits and a
// child process with its standard output on a pipe (and extra environment
// variables), stopped on every path.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace isp::devsim::test {

using Steady = std::chrono::steady_clock;

// Repeats `step` until it returns true or `ms` have passed, waiting on the
// device's descriptor (or a short tick) between tries.
template <typename F>
bool Within(int ms, F step, int fd = -1) {
  const auto end = Steady::now() + std::chrono::milliseconds(ms);
  while (Steady::now() < end) {
    if (step()) return true;
    pollfd p{fd, POLLIN, 0};
    ::poll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0, 5);
  }
  return step();
}

class Child {
 public:
  // `env`: "NAME=value" entries added to this process's environment.
  explicit Child(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> vars(env);
    for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  std::optional<std::string> ReadLine(int ms) {
    std::string line;
    const auto end = Steady::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now()).count();
      pollfd p{out_, POLLIN, 0};
      char c = 0;
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0 || ::read(out_, &c, 1) != 1)
        return std::nullopt;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }
  // At most `ms` for the child to end by itself; its exit status.
  std::optional<int> Wait(int ms) {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    if (!Within(ms, [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Everything the child writes until its output ends, waiting at most `ms`.
  std::string ReadAll(int ms) {
    std::string out;
    const auto end = Steady::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now()).count();
      pollfd p{out_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return out;
      const ssize_t n = ::read(out_, buf, sizeof(buf));
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // SIGTERM, then at most `ms` for the end; the exit status.
  std::optional<int> Stop(int ms) {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!Within(ms, [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace isp::devsim::test
