// The console on Windows. Ctrl+C arrives through a console control handler,
// which the system calls on a thread of its own and without any context:
// the presses and the standard-input bytes therefore meet in one
// process-wide place (the process has one console and one standard input),
// guarded by a mutex, and a wait blocks on its condition variable.
#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "platform/console.hpp"

namespace isp::platform {

namespace {

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
constexpr DWORD ENABLE_VIRTUAL_TERMINAL_PROCESSING = 0x0004;
#endif

struct ConsoleHub {
  std::mutex mutex;
  std::condition_variable changed;
  int presses = 0;
  bool terminated = false;
  std::string input;  // read from standard input, not yet taken
  bool inputEnded = false;
  bool readerStarted = false;
};

// Never destroyed: the reader thread may still be blocked in a read of
// standard input while the process ends.
ConsoleHub& Hub() {
  static ConsoleHub* hub = new ConsoleHub;
  return *hub;
}

HANDLE StdHandle(int fd) {
  const DWORD which = fd == 0 ? STD_INPUT_HANDLE : fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
  return ::GetStdHandle(which);
}

bool IsConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode);
}

BOOL WINAPI OnControl(DWORD type) {
  ConsoleHub& hub = Hub();
  const bool close = type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT;
  {
    std::lock_guard lock(hub.mutex);
    if (close) {
      // Closing the window, logging off: ends the program like a second press.
      hub.terminated = true;
      hub.presses += 2;
    } else {
      ++hub.presses;
    }
  }
  hub.changed.notify_all();
  // The system ends the process once this returns from a close event: the
  // program gets the few seconds it allows to close the port and exit.
  if (close) ::Sleep(4000);
  return TRUE;
}

// Standard input cannot be waited on together with anything else (a pipe
// is not waitable at all): one thread reads it and hands the bytes over.
void ReadStandardInput() {
  ConsoleHub& hub = Hub();
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  char buf[256];
  for (;;) {
    DWORD n = 0;
    const BOOL ok =
        in != nullptr && in != INVALID_HANDLE_VALUE && ::ReadFile(in, buf, sizeof buf, &n, nullptr);
    // Ctrl+C during a console read ends that read with nothing: not the end.
    if (n == 0 && ::GetLastError() == ERROR_OPERATION_ABORTED && in != INVALID_HANDLE_VALUE &&
        in != nullptr) {
      ::SetLastError(0);
      continue;
    }
    {
      std::lock_guard lock(hub.mutex);
      if (ok && n > 0)
        hub.input.append(buf, n);
      else
        hub.inputEnded = true;
    }
    hub.changed.notify_all();
    if (!ok || n == 0) return;
  }
}

}  // namespace

void PrepareStandardStreams() {
  // A missing standard stream reads from and writes to the null device.
  if (::GetStdHandle(STD_INPUT_HANDLE) == nullptr ||
      ::GetStdHandle(STD_INPUT_HANDLE) == INVALID_HANDLE_VALUE)
    (void)std::freopen("NUL", "r", stdin);
  if (::GetStdHandle(STD_OUTPUT_HANDLE) == nullptr ||
      ::GetStdHandle(STD_OUTPUT_HANDLE) == INVALID_HANDLE_VALUE)
    (void)std::freopen("NUL", "w", stdout);
  if (::GetStdHandle(STD_ERROR_HANDLE) == nullptr ||
      ::GetStdHandle(STD_ERROR_HANDLE) == INVALID_HANDLE_VALUE)
    (void)std::freopen("NUL", "w", stderr);
  // The program's texts are UTF-8.
  ::SetConsoleOutputCP(CP_UTF8);
}

bool IsTerminal(int fd) {
  return IsConsole(StdHandle(fd));
}

int TerminalColumns(int fd) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(StdHandle(fd), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

bool EnableColourSequences(int fd) {
  const HANDLE h = StdHandle(fd);
  DWORD mode = 0;
  if (!::GetConsoleMode(h, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

ConsoleInterrupts::ConsoleInterrupts() {
  if (::SetConsoleCtrlHandler(OnControl, TRUE)) handle_ = 0;
}

ConsoleInterrupts::~ConsoleInterrupts() {
  if (handle_ < 0) return;
  ::SetConsoleCtrlHandler(OnControl, FALSE);
  std::lock_guard lock(Hub().mutex);
  Hub().presses = 0;
}

int ConsoleInterrupts::Take(bool& terminated) {
  if (handle_ < 0) return 0;
  ConsoleHub& hub = Hub();
  std::lock_guard lock(hub.mutex);
  const int presses = hub.presses;
  hub.presses = 0;
  if (hub.terminated) terminated = true;
  return presses;
}

InputReady WaitForInput(int, int interruptHandle, int timeoutMs) {
  ConsoleHub& hub = Hub();
  std::unique_lock lock(hub.mutex);
  if (!hub.readerStarted) {
    hub.readerStarted = true;
    std::thread(ReadStandardInput).detach();
  }
  auto ready = [&] {
    return !hub.input.empty() || hub.inputEnded || (interruptHandle >= 0 && hub.presses > 0);
  };
  if (timeoutMs < 0)
    hub.changed.wait(lock, ready);
  else
    hub.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
  InputReady r;
  r.input = !hub.input.empty() || hub.inputEnded;
  r.interrupt = interruptHandle >= 0 && hub.presses > 0;
  return r;
}

long ReadInput(int, char* buffer, std::size_t size) {
  ConsoleHub& hub = Hub();
  std::lock_guard lock(hub.mutex);
  if (hub.input.empty()) return hub.inputEnded ? 0 : -1;
  const std::size_t n = std::min(size, hub.input.size());
  hub.input.copy(buffer, n);
  hub.input.erase(0, n);
  return static_cast<long>(n);
}

}  // namespace isp::platform
