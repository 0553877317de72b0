// The serial port component as the link layers use it: a byte link (reads,
// queued writes, timed discards) whose waits block on the open port instead
// of spinning.
#pragma once

#include "components/serial_port.hpp"
#include "link/input_waiter.hpp"
#include "link/link_context.hpp"

namespace isp::link {

class TvtrsLink final : public SerialLink, public InputWaiter {
 public:
  // rs must outlive the adapter.
  explicit TvtrsLink(components::TVTRS& rs) : rs_(rs) {}

  bool Read(std::uint8_t& b) override { return rs_.RSread(b); }
  // The component flushes on its own whenever its 1024-byte buffer fills,
  // so any length can be queued.
  void Add(std::span<const std::uint8_t> bytes) override { rs_.RSadd(bytes); }
  void Flush() override { rs_.RSflush(); }
  std::uint16_t Clear(std::uint16_t ms) override { return rs_.RSclear(ms); }

  // Blocks in poll() on the open port; with no port open, or an in-memory
  // line, the time passes on the component's clock (a virtual clock
  // advances).
  bool WaitInput(std::uint32_t ms) override { return rs_.RSwaitInput(ms); }
  bool BlocksUntilInput() const override { return rs_.RSfd() >= 0; }
  bool WaitEvents(std::uint32_t ms, std::uint32_t linkBytes, int wakeFd) override {
    return rs_.RSwaitEvents(ms, linkBytes, wakeFd);
  }

  components::TVTRS& Port() { return rs_; }

 private:
  components::TVTRS& rs_;
};

}  // namespace isp::link
