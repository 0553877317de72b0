// A whole unattended update in process, on the virtual clock, against a
// simulated device whose answers come from the fuzzer after the first N
// well-formed ones: everything the tool reads from a device (the boot
// loader's identity, the entry, the line speed, the protection check, the
// comparison, the version rules, the writes' acknowledgements) meets bytes
// it did not expect. The honest-outcome rule is the crash condition: an
// exit code of 5 or 6 with a flash that differs from the image aborts, as
// does an exception thrown out of the run or a Stop that is ignored.
//
// Input: byte 0 picks the target (a single serial device of the fault
// campaign), bytes 1 and 2 the number of answers passed well-formed
// (byte 1 * 8 + byte 2 % 8); every later answer is replaced by the next
// record of the input: a length byte (its value mod 24) and that many
// bytes. When the input is used up the device falls silent.
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "../campaign/campaign.hpp"

namespace {

using isp::campaign::Board;
using isp::campaign::kTargets;
using isp::campaign::Outcome;
using isp::campaign::Plan;
using isp::campaign::Target;

class FuzzedAnswers final : public isp::devsim::SimDevice {
 public:
  FuzzedAnswers(isp::devsim::SimDevice& inner, std::uint32_t pass,
                std::span<const std::uint8_t> bytes)
      : inner_(inner), pass_(pass), bytes_(bytes) {}

  isp::devsim::SerialLineSettings LineSettings() const override { return inner_.LineSettings(); }
  std::optional<std::uint64_t> NextWakeUs() const override { return inner_.NextWakeUs(); }
  void OnWake(std::uint64_t atUs, isp::devsim::DeviceTx& tx) override {
    Held held;
    inner_.OnWake(atUs, held);
    Pass(held, tx);
  }
  void OnByte(std::uint8_t b, std::uint64_t atUs, isp::devsim::DeviceTx& tx) override {
    Held held;
    inner_.OnByte(b, atUs, held);
    Pass(held, tx);
  }

 private:
  struct Held final : isp::devsim::DeviceTx {
    void Send(std::span<const std::uint8_t> bytes, std::uint64_t atUs) override {
      sent.emplace_back(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), atUs);
    }
    std::vector<std::pair<std::vector<std::uint8_t>, std::uint64_t>> sent;
  };
  void Pass(const Held& held, isp::devsim::DeviceTx& tx) {
    for (const auto& [bytes, at] : held.sent) {
      if (answers_++ < pass_) {
        tx.Send(bytes, at);
        continue;
      }
      if (pos_ >= bytes_.size()) return;  // used up: silent from here
      const std::size_t want = bytes_[pos_] % 24;
      ++pos_;
      const std::size_t n = std::min<std::size_t>(want, bytes_.size() - pos_);
      tx.Send(bytes_.subspan(pos_, n), at);
      pos_ += n;
    }
  }

  isp::devsim::SimDevice& inner_;
  std::uint32_t pass_;
  std::span<const std::uint8_t> bytes_;
  std::uint32_t answers_ = 0;
  std::size_t pos_ = 0;
};

std::vector<const Target*> SingleTargets() {
  std::vector<const Target*> out;
  for (const Target& t : kTargets)
    if (t.board == Board::Single) out.push_back(&t);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static const std::vector<const Target*> targets = SingleTargets();
  static const std::string exePath = "/tmp/fuzz_update_" + std::to_string(::getpid()) + ".bin";
  const Target& t = *targets[data[0] % targets.size()];
  const std::uint32_t pass = std::uint32_t{data[1]} * 8 + data[2] % 8;
  Plan plan;
  plan.target = &t;

  isp::devsim::DeviceProfile profile = isp::update::bench::Bench::Profile();
  profile.deviceCode = t.deviceCode;
  profile.rawKind = t.rawKind;
  profile.version = t.bootLoaderVersion;
  isp::campaign::ImageForm form;
  form.rawKind = t.rawKind;
  std::unique_ptr<FuzzedAnswers> line;
  isp::campaign::FormBench b(exePath, form, t.flash, false, profile,
                             [&](isp::devsim::SimDevice& device) -> isp::devsim::SimDevice& {
                               line = std::make_unique<FuzzedAnswers>(
                                   device, pass, std::span(data + 3, size - 3));
                               return *line;
                             });
  if (t.selfProgramming) {
    b.device.doneText = "..run";
    b.model.UserStartsBootLoader(2'000'000, /*restart=*/true);
  }
  Outcome o;
  isp::campaign::Drive(b, b.ui, o);
  o.flashEqual =
      isp::campaign::WrittenBlocksEqual(b.model.Flash(), b.image.payload, t.rawKind, t.deviceCode);
  if (!o.crash.empty() || (o.Claimed() && !o.flashEqual)) {
    std::fprintf(stderr, "fuzz_update: %s: exit %d, flash %s, %s\n", t.name, o.code,
                 o.flashEqual ? "equal" : "differs", o.crash.c_str());
    for (const std::string& l : o.lines) std::fprintf(stderr, "  | %s\n", l.c_str());
    std::abort();
  }
  return 0;
}
