// One isp-cli child process: started in a process group of its own (a
// Ctrl+C on the station's terminal does not reach it; the station decides
// what each child gets), standard input /dev/null, standard output and
// standard error read through pipes without blocking.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace isp::station {

class Child {
 public:
  // `env` entries "NAME=VALUE" are set, "NAME" alone is removed.
  static std::optional<Child> Start(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env, std::string& error);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  int outFd() const { return out_; }
  int errFd() const { return err_; }

  // Reads what is there; returns the complete lines of standard output.
  // Standard error is kept as its last kilobytes.
  std::vector<std::string> ReadLines();
  void ReadErrors();
  const std::string& errors() const { return errTail_; }
  // Both pipes have reached their end.
  bool OutputEnded() const { return out_ < 0 && err_ < 0; }

  // A signal to the child process alone.
  void Signal(int sig) const;
  // Reaps the child without waiting: true once it has ended; `status` is
  // its exit status, or -1 with `signal` set.
  bool Reap(int& status, int& signal);
  bool Reaped() const { return reaped_; }

 private:
  Child() = default;
  void Close();

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
  std::string partial_;
  std::string errTail_;
};

}  // namespace isp::station
