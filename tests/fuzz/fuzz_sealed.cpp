// ReceiveSealed over a command exchange whose answer bytes are the fuzz
// input: each call runs until its time is up (one byte per poll step) or a
// message with a correct CRC arrived; calls repeat until the input is used.
#include <cstdint>
#include <deque>

#include "fuzz_link_data.hpp"
#include "link/command_exchange.hpp"
#include "link/link_encryption.hpp"
#include "link/scrambler.hpp"
#include "platform/random.hpp"

using namespace isp;
using namespace isp::link;

namespace {

// A millisecond per poll step; StopFlag when the countdown runs out.
class InputExchange : public CommandExchange {
 public:
  std::deque<std::uint8_t> input;
  bool stop = false;
  std::uint32_t countdown = 0;
  std::uint32_t now = 0;

  void SendCommand(const ByteStr&, std::uint8_t) override {}
  void SendFrame(const ByteStr&, std::uint16_t) override {}
  bool ReadAnswerByte(std::uint8_t& out) override {
    if (input.empty()) return false;
    out = input.front();
    input.pop_front();
    return true;
  }
  void PollStep() override {
    ++now;
    if (countdown != 0 && --countdown == 0) {
      countdown = 1;
      stop = true;
    }
  }
  bool StopFlag() const override { return stop; }
  std::uint32_t Countdown() const override { return countdown; }
  void SetCountdown(std::uint32_t ms) override { countdown = ms; }
  void DiscardInput(std::uint16_t ms) override { now += ms; }
  std::uint32_t TickCount() const override { return now; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const LinkProductData linkData = fuzz::FuzzLinkData();
  Scrambler scrambler{linkData.scrambleAddend};
  InputExchange exchange;
  platform::SeededRandom random{1};
  LinkEncryption crypto(linkData, scrambler, exchange, random);
  exchange.input.assign(data, data + size);
  while (!exchange.input.empty()) {
    exchange.stop = false;
    std::string text = crypto.ReceiveSealed();
    if (text.size() > LinkEncryption::kMaxSealedText + 6) __builtin_trap();
  }
  return 0;
}
