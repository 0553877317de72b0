// The boot-loader commands wired to the real command exchange over an
// in-memory serial port on a virtual clock, with a scripted fake boot
// loader on the far end: it takes the tool's escaped frames apart (with the
// session scrambler when a session is set up), records every command and
// answers what the test's script says.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/link_stack.hpp"
#include "common/product_data.hpp"
#include "components/serial_port.hpp"
#include "components/status_display.hpp"
#include "firmware/check_values.hpp"
#include "firmware/image_layout.hpp"
#include "firmware/images.hpp"
#include "isp/boot_loader.hpp"
#include "link/checksums.hpp"
#include "link/exchange.hpp"
#include "link/frame_layer.hpp"
#include "link/tvtrs_link.hpp"
#include "link/usb_link.hpp"
#include "platform/clock.hpp"
#include "platform/resources.hpp"
#include "platform/scripted_ui.hpp"
#include "platform/serial_fake.hpp"

namespace isp::isp_proto::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes B(std::initializer_list<std::uint8_t> b) {
  return Bytes(b);
}
inline Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// The boot loader's side of the escaped-frame link: frames in, payloads out.
class FrameReader {
 public:
  explicit FrameReader(std::uint32_t addend) : scrambler_(addend) {}

  // Every decoded payload goes to onPayload; the session reset to onReset.
  std::function<void(const Bytes&)> onPayload;
  std::function<void()> onReset;

  link::Scrambler& scrambler() { return scrambler_; }
  int badFrames = 0;

  void Feed(std::uint8_t b) {
    if (!inFrame_) {
      window_.push_back(b);
      if (window_.size() > 5) window_.erase(window_.begin());
      if (window_ == Bytes{0x00, 0x00, 0x01, 0x00, 0xBA}) {
        scrambler_.SetScrambleOn(false);
        if (onReset) onReset();
      }
      if (b == 0x00) {
        ++zeros_;
        return;
      }
      if (zeros_ >= 3) {
        inFrame_ = true;
        content_.clear();
        content_.push_back(b);
      }
      zeros_ = 0;
      return;
    }
    if (escape_) {
      escape_ = false;
      if (b == 'U') {
        content_.push_back(0x00);
      } else if (b == 'i') {
        inFrame_ = false;
        window_.clear();
        Finish();
      } else {
        inFrame_ = false;  // a broken frame
        ++badFrames;
      }
      return;
    }
    if (b == 0x00)
      escape_ = true;
    else
      content_.push_back(b);
  }

 private:
  std::uint8_t Unscramble(std::uint8_t y) {
    if (!scrambler_.ScrambleOn()) return y;
    const std::uint32_t s = scrambler_.ScrambleState();
    auto x = static_cast<std::uint8_t>(y - (s >> 24));
    x = static_cast<std::uint8_t>(x ^ (s >> 16));
    x = static_cast<std::uint8_t>(x - (s >> 8));
    x = static_cast<std::uint8_t>(x ^ s);
    scrambler_.ScrambleByte(x);  // advances the state as the sender did
    return x;
  }

  void Finish() {
    if (content_.size() < 3 || content_[0] != content_.size() - 3) {
      ++badFrames;
      return;
    }
    Bytes payload;
    link::Pair p = link::PairStep(link::kPairStart, content_[0]);
    for (std::size_t i = 1; i + 2 < content_.size(); ++i) {
      payload.push_back(Unscramble(content_[i]));
      p = link::PairStep(p, payload.back());
    }
    const std::uint8_t c1 = Unscramble(content_[content_.size() - 2]);
    const std::uint8_t c2 = Unscramble(content_[content_.size() - 1]);
    if (c1 != p.c1 || c2 != p.c2) {
      ++badFrames;
      return;
    }
    if (onPayload) onPayload(payload);
  }

  link::Scrambler scrambler_;
  Bytes window_;
  Bytes content_;
  int zeros_ = 0;
  bool inFrame_ = false;
  bool escape_ = false;
};

// What the link is made from.
struct BootGround {
  ProductData pd = ProductData::Embedded();
  BootLoaderCodes codes = BootLoaderCodes::Load(pd);
  firmware::ReadbackParams readback = firmware::ReadbackParams::Load(pd);

  platform::VirtualClock clock;
  platform::ScriptedUiPort ui;
  platform::FakeSerialBackend backend;
  platform::FakeSerialPort* port = nullptr;
};

class BootFixture : public ::testing::Test, public BootGround, public testsupport::LinkStack {
 protected:
  // A device reached with escaped frames and scrambled sessions.
  static constexpr std::uint16_t kDevice = 50;

  BootFixture() : testsupport::LinkStack(backend, clock, ui, codes.scrambleAddend) {
    port = &backend.AddPort("ttyS0");
    rs.SetSelectedPort("ttyS0");
    EXPECT_TRUE(rs.RSinit(1, 'N'));
    port->onWrite = [this](std::span<const std::uint8_t> bytes) {
      for (std::uint8_t b : bytes) reader.Feed(b);
    };
    reader.onPayload = [this](const Bytes& payload) { Receive(payload); };
    ctx.deviceCode = kDevice;
    ctx.serialChosen = 1;
    ui.OnProcessMessages([this] {
      while (!later.empty() && later.front().atMs <= clock.NowMs()) {
        port->Feed(later.front().bytes);
        later.erase(later.begin());
      }
      if (onMessages) onMessages();
    });
    ex.PollStep();
    images.DeviceCode = kDevice;
  }

  // The fake boot loader: by default it takes the session command and
  // acknowledges everything else; `answer` replaces that (nullopt: silent).
  void Receive(const Bytes& payload) {
    commands.push_back(payload);
    std::optional<Bytes> a;
    if (answer) {
      a = answer(payload);
    } else {
      a = Bytes{'+'};
    }
    if (!payload.empty() && payload[0] == 0xC4 && payload.size() == 5 && sessionAnswers) {
      std::uint32_t s = 0;
      for (int i = 3; i >= 0; --i) s = (s << 8) | payload[static_cast<std::size_t>(1 + i)];
      reader.scrambler().SetScrambleState(s);
      reader.scrambler().SetScrambleOn(true);
      a = Bytes{'+'};
    }
    if (a && !a->empty()) {
      if (answerDelayMs == 0)
        port->Feed(*a);
      else
        later.push_back({clock.NowMs() + answerDelayMs, *a});
    }
  }

  // Commands of the given first byte.
  std::vector<Bytes> CommandsStarting(std::uint8_t first) const {
    std::vector<Bytes> out;
    for (const Bytes& c : commands)
      if (!c.empty() && c[0] == first) out.push_back(c);
    return out;
  }

  // Loads a plain image of a raw kind (payload L - 4 bytes) made by fill.
  void LoadPlain(std::uint32_t rawKind, const std::function<std::uint8_t(std::size_t)>& fill) {
    const std::size_t n = rawKind - 4;
    std::uint8_t* p = images.WorkImage.Reserve(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = fill(i);
    images.ImageLength = static_cast<std::int32_t>(rawKind);
    images.ImageKind = 0;
    images.RawKind = rawKind;
  }

  std::span<std::uint8_t> Work() {
    return {images.WorkImage.Reserve(images.PayloadLength()), images.PayloadLength()};
  }

  // The status display's lines, top to bottom.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (int i = 1; i <= status.Cursor(); ++i) out.emplace_back(status.Line(i));
    return out;
  }

  struct Later {
    std::uint64_t atMs;
    Bytes bytes;
  };

  FrameReader reader{codes.scrambleAddend};

  testsupport::NullFirmwareView view;
  platform::ResourceStore resources;
  firmware::FirmwareImages images{pd, ui, view, resources, firmware::FirmwareConfig{}};
  components::TVTStatus status;
  BootLoader boot{BootLinks{ex, scrambler, ctx, usb}, images, status, ui, codes};

  std::vector<Bytes> commands;
  std::function<std::optional<Bytes>(const Bytes&)> answer;
  bool sessionAnswers = true;
  std::uint32_t answerDelayMs = 0;
  std::vector<Later> later;
  std::function<void()> onMessages;
};

// A boot loader that holds a flash image and answers the read-back queries
// of one kind the way the real ones do: the block check value of the table
// kinds, the checksum pair, the rolling value, the whole-image value.
class FlashModel {
 public:
  FlashModel(const firmware::ReadbackParams& params, std::uint32_t rawKind, Bytes flash)
      : params_(params), layout_(firmware::LayoutOf(rawKind)), flash(std::move(flash)) {}

  std::optional<Bytes> Answer(const Bytes& cmd) const {
    if (cmd.empty()) return std::nullopt;
    if (cmd[0] != 'L' && cmd[0] != 'C') return Bytes{'+'};
    const std::uint32_t address = Address(cmd);
    const std::uint32_t block = (address - layout_.base) / firmware::kBlockSize;
    const auto data = Block(block);
    switch (layout_.check) {
      case firmware::CheckSource::Table:
        return Be(firmware::BlockCheckValue(params_, address, data));
      case firmware::CheckSource::Rolling:
        return Be(firmware::RollingValue(address, data));
      case firmware::CheckSource::ChecksumPair: {
        link::Pair p{0x9B, 0x45};
        for (std::uint8_t b : data) p = link::PairStep(p, b);
        return Bytes{p.c1, p.c2, 0x00, 0x00};
      }
    }
    return std::nullopt;
  }

  std::span<const std::uint8_t> Block(std::uint32_t block) const {
    return std::span(flash).subspan(std::size_t{block} * firmware::kBlockSize,
                                    firmware::kBlockSize);
  }

  static Bytes Be(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  }

 private:
  std::uint32_t Address(const Bytes& cmd) const {
    switch (layout_.form) {
      case firmware::AddressForm::High3:
        return (std::uint32_t{cmd[1]} << 16) | (std::uint32_t{cmd[2]} << 8) | cmd[3];
      case firmware::AddressForm::Low3:
        return (std::uint32_t{cmd[3]} << 16) | (std::uint32_t{cmd[2]} << 8) | cmd[1];
      case firmware::AddressForm::Low2:
        return (std::uint32_t{cmd[2]} << 8) | cmd[1];
    }
    return 0;
  }

  firmware::ReadbackParams params_;
  const firmware::ImageLayout& layout_;

 public:
  Bytes flash;
};

}  // namespace isp::isp_proto::test
