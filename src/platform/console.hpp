// The terminal program's console: whether a standard stream is a terminal
// and how wide, colour sequences, waiting for standard input together with
// Ctrl+C, and Ctrl+C itself. POSIX: poll, ioctl and a signalfd. Windows:
// the console API, a reader thread for standard input and a console
// control handler.
#pragma once

#include <cstddef>

namespace isp::platform {

// A closed standard stream would be taken by the next file the program
// opens (the executable, a serial port): the null device takes its place.
// On Windows also switches the console to UTF-8 output; elsewhere a closed
// output no longer ends the program (SIGPIPE is ignored).
void PrepareStandardStreams();

// Whether the standard stream (0, 1 or 2) is a terminal or console.
bool IsTerminal(int fd);
// The terminal's width in columns; 0 when unknown.
int TerminalColumns(int fd);
// Makes colour escape sequences work on the stream's terminal; false when
// that terminal does not show them (an old Windows console).
bool EnableColourSequences(int fd);

// Ctrl+C (and a request to end the program) as presses that can be polled.
// Lives as long as the program's run; at most one at a time.
class ConsoleInterrupts {
 public:
  ConsoleInterrupts();
  ~ConsoleInterrupts();
  ConsoleInterrupts(const ConsoleInterrupts&) = delete;
  ConsoleInterrupts& operator=(const ConsoleInterrupts&) = delete;

  // What WaitForInput wakes on when a press is pending; -1 when none.
  int WaitHandle() const { return handle_; }
  // The presses since the last call (never blocks). A request to end the
  // program (SIGTERM, SIGHUP, closing the console window) counts as two presses and
  // sets `terminated`.
  int Take(bool& terminated);

 private:
  int handle_ = -1;
};

struct InputReady {
  bool input = false;      // ReadInput has bytes or the end of input to report
  bool interrupt = false;  // a press is pending
  bool failed = false;     // the wait itself failed: treat input as ended
};

// Waits at most timeoutMs (-1: without limit) until standard input `fd`
// has something to read or a press is pending on interruptHandle (-1: none).
InputReady WaitForInput(int fd, int interruptHandle, int timeoutMs);
// Reads what is there: the number of bytes (> 0), 0 at the end of input or
// on an error, -1 when nothing is there now.
long ReadInput(int fd, char* buffer, std::size_t size);

}  // namespace isp::platform
