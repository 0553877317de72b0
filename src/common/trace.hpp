// The communication trace: one line per event on the line, for a support
// desk reading what happened during a run. Written only when the user asks
// for it (--trace FILE); with no trace every hook is a null-pointer test.
//
// Line format (docs/trace.md):
//   <microseconds since the trace began, 12 wide> <kind, 6 wide> <text>
// Kinds: port, line, tx, rx, cmd, frame, usb>, usb<, wait, retry, status,
// note.
//
// Secrets never reach the file. Bytes sent or received inside a SecretScope
// (the entry dialogues, guarded writes) are written as "<redacted n bytes>";
// outside a scope, every occurrence of a registered secret (the access codes
// of the product data) in bytes or texts is replaced the same way.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace isp {

class Trace {
 public:
  // sink receives whole lines (with the trailing newline); nowUs gives the
  // time line in microseconds (the program's clock). flush, when given, is
  // called after the events a reader needs even if the program dies next
  // (port, wait, status and note lines) and by Flush: the bytes in between
  // may stay buffered.
  Trace(std::function<void(std::string_view)> sink, std::function<std::uint64_t()> nowUs,
        std::function<void()> flush = nullptr);
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // A byte string that must never appear in the trace. Shorter secrets than
  // kMinMatched bytes are only ever hidden by a SecretScope (matching them
  // in the open would blank ordinary data).
  static constexpr std::size_t kMinMatched = 4;
  void AddSecret(std::span<const std::uint8_t> secret);
  void AddSecret(std::string_view secret);

  // One event line.
  void Event(std::string_view kind, std::string_view text);
  // Bytes written to the line (one write).
  void Sent(std::span<const std::uint8_t> bytes);
  // A byte read from the line: consecutive bytes make one "rx" line, ended
  // by any other event or a pause of more than kRxGapUs.
  static constexpr std::uint64_t kRxGapUs = 20'000;
  void Received(std::uint8_t b);
  // USB reports (the whole report).
  void UsbOut(std::span<const std::uint8_t> report);
  void UsbIn(std::span<const std::uint8_t> report);
  // Writes out a pending rx run and hands buffered lines on.
  void Flush();

  // While one exists, line bytes are written as their count only.
  class SecretScope {
   public:
    explicit SecretScope(Trace* trace);
    ~SecretScope();
    SecretScope(const SecretScope&) = delete;
    SecretScope& operator=(const SecretScope&) = delete;

   private:
    Trace* trace_;
  };

  // "55 AA 03": upper-case pairs separated by blanks.
  static std::string Hex(std::span<const std::uint8_t> bytes);

 private:
  void EndRxRun();
  void Line(std::uint64_t us, std::string_view kind, std::string_view text);
  std::string BytesText(std::span<const std::uint8_t> bytes, bool secret) const;
  std::string RedactText(std::string_view text) const;

  std::function<void(std::string_view)> sink_;
  std::function<std::uint64_t()> nowUs_;
  std::function<void()> flush_;
  std::uint64_t startUs_ = 0;
  std::size_t SecretAt(std::span<const std::uint8_t> bytes, std::size_t at) const;

  std::vector<std::vector<std::uint8_t>> secrets_;
  // Indexes into secrets_ by their first byte.
  std::array<std::vector<std::uint32_t>, 256> byFirstByte_;
  int secretDepth_ = 0;
  std::vector<std::uint8_t> rxRun_;
  bool rxRunSecret_ = false;
  std::uint64_t rxRunStartUs_ = 0;
  std::uint64_t rxLastUs_ = 0;
};

}  // namespace isp
