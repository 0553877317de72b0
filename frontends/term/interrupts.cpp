#include "interrupts.hpp"

namespace isp::term {

SignalInterrupts::SignalInterrupts() = default;

SignalInterrupts::~SignalInterrupts() = default;

int SignalInterrupts::Take() {
  return signals_.Take(terminated_);
}

}  // namespace isp::term
