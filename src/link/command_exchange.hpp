// The command exchange as the link encryption uses it: sending commands and
// frames, reading answer bytes, and the polling time base of every wait.
// The command layer implements it; tests drive a scripted fake.
#pragma once

#include <cstdint>

#include "common/bytestr.hpp"

namespace isp::link {

class CommandExchange {
 public:
  virtual ~CommandExchange() = default;

  // One command over the current device's link (escaped and scrambled for
  // the escaped-frame devices). route 0: the device itself.
  virtual void SendCommand(const ByteStr& payload, std::uint8_t route) = 0;
  // One frame through the frame layer.
  virtual void SendFrame(const ByteStr& payload, std::uint16_t lastByteDelay) = 0;
  // The next answer byte, if one is waiting.
  virtual bool ReadAnswerByte(std::uint8_t& out) = 0;

  // One step of a waiting loop: runs pending events, counts Countdown down
  // and raises StopFlag when it runs out.
  virtual void PollStep() = 0;
  virtual bool StopFlag() const = 0;
  virtual std::uint32_t Countdown() const = 0;
  virtual void SetCountdown(std::uint32_t ms) = 0;
  // Discards link input for the given time.
  virtual void DiscardInput(std::uint16_t ms) = 0;
  // The system millisecond tick count.
  virtual std::uint32_t TickCount() const = 0;
};

}  // namespace isp::link
