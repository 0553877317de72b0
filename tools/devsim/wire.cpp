#include "devsim/wire.hpp"

#include <algorithm>
#include <bit>

namespace isp::devsim {

namespace {

bool ParityBit(std::uint8_t byte, platform::SerialParity p) {
  bool odd = (std::popcount(byte) & 1) != 0;
  // Even parity makes the count of ones even, odd parity makes it odd.
  return p == platform::SerialParity::Even ? odd : !odd;
}

// Level of the sender's waveform at bit index i (0 = start bit); the idle
// line after the stop bit is high.
bool Level(std::uint8_t byte, const SerialLineSettings& tx, std::uint64_t i) {
  if (i == 0) return false;
  if (i <= 8) return ((byte >> (i - 1)) & 1) != 0;
  if (i == 9 && tx.parity != platform::SerialParity::None) return ParityBit(byte, tx.parity);
  return true;
}

}  // namespace

unsigned BitsPerCharacter(const SerialLineSettings& s) {
  return s.parity == platform::SerialParity::None ? 10 : 11;
}

std::uint64_t CharacterTimeUs(const SerialLineSettings& s) {
  std::uint64_t baud = std::max<std::uint32_t>(s.baud, 1);
  return (BitsPerCharacter(s) * 1'000'000ull + baud - 1) / baud;
}

std::optional<std::uint8_t> SampleCharacter(std::uint8_t byte, const SerialLineSettings& tx,
                                            const SerialLineSettings& rx) {
  if (tx == rx) return byte;
  const std::uint64_t txBaud = std::max<std::uint32_t>(tx.baud, 1);
  const std::uint64_t rxBaud = std::max<std::uint32_t>(rx.baud, 1);
  // The receiver samples its bit k in the middle of its own bit time, which
  // falls on the sender's bit (k + 1/2) * txBaud / rxBaud.
  auto sample = [&](std::uint64_t k) {
    return Level(byte, tx, ((2 * k + 1) * txBaud) / (2 * rxBaud));
  };
  if (sample(0)) return std::nullopt;  // no start bit at the sample point
  std::uint8_t data = 0;
  for (unsigned k = 1; k <= 8; ++k)
    if (sample(k)) data = static_cast<std::uint8_t>(data | (1u << (k - 1)));
  unsigned stop = 9;
  if (rx.parity != platform::SerialParity::None) {
    if (sample(9) != ParityBit(data, rx.parity)) return std::nullopt;
    stop = 10;
  }
  if (!sample(stop)) return std::nullopt;  // framing error
  return data;
}

void WireChannel::Transmit(std::span<const std::uint8_t> bytes, std::uint64_t atUs,
                           const SerialLineSettings& tx) {
  std::uint64_t t = std::max(atUs, lineFreeUs_);
  const std::uint64_t each = CharacterTimeUs(tx);
  for (std::uint8_t b : bytes) {
    t += each;
    flight_.push_back({b, tx, t});
  }
  lineFreeUs_ = t;
}

std::optional<WireChannel::Received> WireChannel::Take(std::uint64_t nowUs,
                                                       const SerialLineSettings& rx) {
  while (!flight_.empty() && flight_.front().doneUs <= nowUs) {
    InFlight f = flight_.front();
    flight_.pop_front();
    if (auto b = SampleCharacter(f.byte, f.tx, rx)) return Received{*b, f.doneUs};
  }
  return std::nullopt;
}

bool WireChannel::Ready(std::uint64_t nowUs, const SerialLineSettings& rx) {
  while (!flight_.empty() && flight_.front().doneUs <= nowUs) {
    const InFlight& f = flight_.front();
    if (SampleCharacter(f.byte, f.tx, rx)) return true;
    flight_.pop_front();
  }
  return false;
}

std::optional<std::uint64_t> WireChannel::NextArrivalUs() const {
  if (flight_.empty()) return std::nullopt;
  return flight_.front().doneUs;
}

}  // namespace isp::devsim
