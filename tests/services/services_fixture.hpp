// The services after an update against scripted devices behind the real
// command exchange on the virtual clock: the boot-loader fixture's link,
// with the port's writes going either to the fake boot loader (escaped
// frames) or, for the running firmware's text commands, to a text device
// that sees every write as one command and may answer it.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "../bootloader/boot_fixture.hpp"
#include "app/run_state.hpp"
#include "update/default_settings.hpp"
#include "update/service_codes.hpp"

namespace isp::update::test {

using isp_proto::test::Bytes;

// A random source that hands out scripted values first.
class ScriptedRandom : public platform::RandomSource {
 public:
  std::deque<std::uint32_t> values;
  void SeedFromClock() override {}
  std::uint32_t Next(std::uint32_t bound) override {
    if (values.empty()) return fallback_.Next(bound);
    const std::uint32_t v = values.front() % bound;
    values.pop_front();
    return v;
  }

 private:
  platform::SeededRandom fallback_{7};
};

class ServicesFixture : public isp_proto::test::BootFixture {
 protected:
  ServicesFixture() {
    port->onWrite = [this](std::span<const std::uint8_t> bytes) {
      if (!textDevice) {
        for (std::uint8_t b : bytes) reader.Feed(b);
        return;
      }
      const std::string command(bytes.begin(), bytes.end());
      textCommands.push_back(command);
      bauds.push_back(port->settings.baud);
      if (auto reply = textDevice(command)) port->Feed(*reply);
    };
  }

  // The running firmware: every write is one command; the answer is fed
  // at once (nullopt: silent).
  std::function<std::optional<std::string>(const std::string&)> textDevice;
  std::vector<std::string> textCommands;
  std::vector<std::uint32_t> bauds;

  std::size_t CountText(const std::string& prefix) const {
    std::size_t n = 0;
    for (const std::string& c : textCommands) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // The attribute of the status word at the end of line n (1-based).
  std::uint8_t StatusAttribute(int line) const {
    const std::string_view text = status.Line(line);
    return status.Attribute(line, static_cast<int>(text.size()));
  }

  ServiceCodes codes = ServiceCodes::Load(pd);
  app::RunState state;
  ServiceLinks links{ex, rs, status, ui};
};

}  // namespace isp::update::test
