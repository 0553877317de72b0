// Streams and pipes for driving the terminal UI in tests: a captured output
// stream, an input pipe, a Ctrl+C source on a pipe.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "interrupts.hpp"

namespace isp::term::test {

// An output stream whose text the test reads back.
class Capture {
 public:
  Capture() : file_(open_memstream(&buf_, &size_)) {}
  ~Capture() {
    std::fclose(file_);
    std::free(buf_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::FILE* file() { return file_; }
  std::string Text() {
    std::fflush(file_);
    return std::string(buf_, size_);
  }

 private:
  char* buf_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// A pipe as standard input: what the user types, and end of input when the
// writing end is closed.
class InputPipe {
 public:
  InputPipe() {
    if (::pipe(fds_) != 0) std::abort();
  }
  ~InputPipe() {
    ::close(fds_[0]);
    CloseInput();
  }
  InputPipe(const InputPipe&) = delete;
  InputPipe& operator=(const InputPipe&) = delete;
  int fd() const { return fds_[0]; }
  void Type(const std::string& text) {
    if (::write(fds_[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      std::abort();
  }
  void CloseInput() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Ctrl+C presses written to a pipe: one byte per press.
class PipeInterrupts final : public InterruptSource {
 public:
  PipeInterrupts() {
    if (::pipe(fds_) != 0) std::abort();
  }
  ~PipeInterrupts() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void Press() {
    if (::write(fds_[1], "x", 1) != 1) std::abort();
  }
  int Fd() const override { return fds_[0]; }
  int Take() override {
    pollfd p{fds_[0], POLLIN, 0};
    int n = 0;
    char c;
    while (::poll(&p, 1, 0) == 1 && ::read(fds_[0], &c, 1) == 1) ++n;
    return n;
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace isp::term::test
