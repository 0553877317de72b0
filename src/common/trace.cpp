/*
 * Turns line traffic, USB reports and text events into time-stamped lines for a sink. Received
 * bytes collect in rxRun_ and come out as one line; the other hooks close that run first, so lines
 * keep the order of the events. BytesText and RedactText blank out registered secrets found by
 * SecretAt, while an open SecretScope raises secretDepth_ and hides bytes whole. A secret must be
 * registered before the data holding it is formatted.
 */
#include "common/trace.hpp"

#include <algorithm>
#include <cstdio>

namespace isp {

namespace {

std::string Redacted(std::size_t n) {
  return "<redacted " + std::to_string(n) + (n == 1 ? " byte>" : " bytes>");
}

}  // namespace

// The longest registered secret that starts at `at` in bytes, or 0. Only
// the secrets that begin with that byte are compared.
std::size_t Trace::SecretAt(std::span<const std::uint8_t> bytes, std::size_t at) const {
  // The longest match counts: with ABCD and ABCDEF both registered, stopping at the shorter would
  // leave EF readable.
  std::size_t longest = 0;
  for (std::uint32_t index : byFirstByte_[bytes[at]]) {
    const std::vector<std::uint8_t>& s = secrets_[index];
    // The length test comes first because std::equal would otherwise read past the end of bytes.
    // The caller must pass an `at` below bytes.size().
    if (s.size() > bytes.size() - at || s.size() <= longest) continue;
    if (std::equal(s.begin(), s.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at)))
      longest = s.size();
  }
  return longest;
}

Trace::Trace(std::function<void(std::string_view)> sink, std::function<std::uint64_t()> nowUs,
             std::function<void()> flush)
    : sink_(std::move(sink)),
      nowUs_(std::move(nowUs)),
      flush_(std::move(flush)),
      startUs_(nowUs_()) {}

// Writes out the last run, so the sink must still be usable when the trace is destroyed.
Trace::~Trace() {
  EndRxRun();
}

void Trace::AddSecret(std::span<const std::uint8_t> secret) {
  if (secret.size() < kMinMatched) return;
  std::vector<std::uint8_t> s(secret.begin(), secret.end());
  if (std::find(secrets_.begin(), secrets_.end(), s) != secrets_.end()) return;
  // The index is taken before the push below, when the size equals the position the secret will
  // get.
  byFirstByte_[s.front()].push_back(static_cast<std::uint32_t>(secrets_.size()));
  secrets_.push_back(std::move(s));
}

void Trace::AddSecret(std::string_view secret) {
  AddSecret(std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
}

std::string Trace::Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

// Six bytes with a registered four-byte secret after the first give "6 bytes: 55 <redacted 4
// bytes> AA". With `secret` set, the content is not looked at and only the count is written.
std::string Trace::BytesText(std::span<const std::uint8_t> bytes, bool secret) const {
  std::string text = std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte" : " bytes");
  if (bytes.empty()) return text;
  if (secret) return text + ": " + Redacted(bytes.size());
  text += ":";
  std::size_t plainFrom = 0;
  // Writes the readable bytes from plainFrom up to `to`; nothing is added when two secrets adjoin.
  auto plain = [&](std::size_t to) {
    if (to > plainFrom) text += " " + Hex(bytes.subspan(plainFrom, to - plainFrom));
  };
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = SecretAt(bytes, i);
    if (n == 0) {
      ++i;
      continue;
    }
    plain(i);
    text += " " + Redacted(n);
    i += n;
    plainFrom = i;
  }
  plain(bytes.size());
  return text;
}

std::string Trace::RedactText(std::string_view text) const {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = SecretAt(bytes, i);
    if (n == 0) {
      out += text[i++];
      continue;
    }
    out += Redacted(n);
    i += n;
  }
  return out;
}

void Trace::Line(std::uint64_t us, std::string_view kind, std::string_view text) {
  char head[40];
  // The precision bounds the read, since a string_view need not end in a null byte.
  std::snprintf(head, sizeof head, "%12llu %-6.*s ", static_cast<unsigned long long>(us - startUs_),
                static_cast<int>(kind.size()), kind.data());
  std::string line = head;
  line += text;
  // One event is one line: control characters of a text are shown escaped.
  std::string clean;
  clean.reserve(line.size() + 1);
  for (unsigned char c : line) {
    if (c < 0x20 || c == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      clean += esc;
    } else {
      clean += static_cast<char>(c);
    }
  }
  // Added after the escaping, which would otherwise turn it into \x0A.
  clean += '\n';
  sink_(clean);
}

void Trace::EndRxRun() {
  if (rxRun_.empty()) return;
  // The line carries the time of the run's first byte and the secrecy noted at its start, not the
  // present ones.
  Line(rxRunStartUs_, "rx", BytesText(rxRun_, rxRunSecret_));
  rxRun_.clear();
}

void Trace::Event(std::string_view kind, std::string_view text) {
  EndRxRun();
  Line(nowUs_(), kind, RedactText(text));
  // The kinds cmd, frame and line are left to the sink's buffering.
  if (flush_ && kind != "cmd" && kind != "frame" && kind != "line") flush_();
}

void Trace::Sent(std::span<const std::uint8_t> bytes) {
  EndRxRun();
  Line(nowUs_(), "tx", BytesText(bytes, secretDepth_ > 0));
}

void Trace::Received(std::uint8_t b) {
  const std::uint64_t now = nowUs_();
  const bool secret = secretDepth_ > 0;
  // A run ends when secrecy changes, at 255 bytes, or after a pause: a byte 20000 microseconds
  // after the last one still joins, one at 20001 starts a new line.
  if (!rxRun_.empty() &&
      (secret != rxRunSecret_ || now - rxLastUs_ > kRxGapUs || rxRun_.size() >= 255))
    EndRxRun();
  if (rxRun_.empty()) {
    rxRunStartUs_ = now;
    rxRunSecret_ = secret;
  }
  rxRun_.push_back(b);
  rxLastUs_ = now;
}

void Trace::UsbOut(std::span<const std::uint8_t> report) {
  EndRxRun();
  Line(nowUs_(), "usb>", BytesText(report, secretDepth_ > 0));
}

void Trace::UsbIn(std::span<const std::uint8_t> report) {
  EndRxRun();
  Line(nowUs_(), "usb<", BytesText(report, secretDepth_ > 0));
}

void Trace::Flush() {
  EndRxRun();
  if (flush_) flush_();
}

// A null trace is allowed and makes the scope do nothing. The pending run is closed before the
// depth rises, so earlier bytes are written under their own setting. The depth is a counter so
// that scopes can nest.
Trace::SecretScope::SecretScope(Trace* trace) : trace_(trace) {
  if (!trace_) return;
  trace_->EndRxRun();
  ++trace_->secretDepth_;
}

Trace::SecretScope::~SecretScope() {
  if (!trace_) return;
  trace_->EndRxRun();
  --trace_->secretDepth_;
}

}  // namespace isp
