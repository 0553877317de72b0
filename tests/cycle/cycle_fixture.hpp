// The programming cycle and the version rules against the scripted boot
// loader of the boot-loader tests, extended by a flash memory: it erases,
// answers the blank check from a script, stores the written blocks (on
// either processor), answers the read-back from what it holds and can be
// told to lose a block in the first attempts.
#pragma once

#include <deque>
#include <map>

#include "../bootloader/boot_fixture.hpp"
#include "update/programming_cycle.hpp"
#include "update/update_state.hpp"
#include "update/version_rules.hpp"

namespace isp::update::test {

using isp_proto::test::B;
using isp_proto::test::BootFixture;
using isp_proto::test::Bytes;
using isp_proto::test::FlashModel;
using isp_proto::test::FrameReader;

// One command as the device received it, with the processor it went to.
struct Received {
  std::uint8_t route = 0;
  Bytes payload;
};

class CycleFixture : public BootFixture {
 protected:
  CycleFixture() {
    answer = [this](const Bytes& c) { return Device(c); };
  }

  // Loads a plain image and gives the device a flash of the same size.
  void LoadImage(std::uint32_t rawKind, const std::function<std::uint8_t(std::size_t)>& fill) {
    LoadPlain(rawKind, fill);
    model.emplace(readback, rawKind, Bytes(rawKind - 4, 0x00));
    layout = &firmware::LayoutOf(rawKind);
  }

  // --- the device ---------------------------------------------------------
  std::optional<Bytes> Device(const Bytes& c) {
    if (c.empty()) return Bytes{'+'};
    if (c[0] == 0xE1) {
      // A relayed command for the second processor (unscrambled links only).
      FrameReader inner(codes.scrambleAddend);
      std::optional<Bytes> payload;
      inner.onPayload = [&](const Bytes& p) { payload = p; };
      for (std::size_t i = 1; i < c.size(); ++i) inner.Feed(c[i]);
      if (!payload) return std::nullopt;
      return Handle(1, *payload);
    }
    return Handle(0, c);
  }

  std::optional<Bytes> Handle(std::uint8_t route, const Bytes& c) {
    received.push_back({route, c});
    if (auto it = scripted.find(c[0]); it != scripted.end()) return it->second;
    switch (c[0]) {
      case 'k':
      case 0x8B:
        if (model && route == 0) std::fill(model->flash.begin(), model->flash.end(), 0xFF);
        return Bytes{'+'};
      case 0x95: {
        ++blankChecks;
        if (blankAnswers.empty()) return Bytes{'.', '.', '+'};
        Bytes a = blankAnswers.front();
        blankAnswers.pop_front();
        return a;
      }
      case '#':
      case 0x83:
        if (silentWrites) return std::nullopt;
        Store(route, c);
        return Bytes{'+'};
      case 'L':
      case 'C':
        return model ? model->Answer(c) : std::nullopt;
      case 'I':
        return wholeAnswer;
      default:
        return Bytes{'+'};
    }
  }

  void Store(std::uint8_t route, const Bytes& c) {
    ++writes;
    if (!model || route != 0) return;
    const std::size_t n = c.size() - 128;
    std::uint32_t address = 0;
    if (layout->form == firmware::AddressForm::High3)
      address = (std::uint32_t{c[1]} << 16) | (std::uint32_t{c[2]} << 8) | c[3];
    else if (layout->form == firmware::AddressForm::Low3)
      address = (std::uint32_t{c[3]} << 16) | (std::uint32_t{c[2]} << 8) | c[1];
    else
      address = (std::uint32_t{c[2]} << 8) | c[1];
    const std::uint32_t block = (address - layout->base) / firmware::kBlockSize;
    // The device loses this block in the first `loseAttempts` attempts.
    if (block == lostBlock && blankChecks <= loseAttempts) return;
    std::copy(c.begin() + static_cast<std::ptrdiff_t>(n), c.end(),
              model->flash.begin() + static_cast<std::ptrdiff_t>(block * firmware::kBlockSize));
  }

  // Commands of a first byte on a route.
  std::vector<Bytes> Sent(std::uint8_t first, std::uint8_t route = 0) const {
    std::vector<Bytes> out;
    for (const Received& r : received)
      if (r.route == route && r.payload[0] == first) out.push_back(r.payload);
    return out;
  }

  // Lines of the status display that start with text.
  int LinesStarting(const std::string& text) const {
    int n = 0;
    for (const std::string& l : Lines()) n += l.rfind(text, 0) == 0;
    return n;
  }
  bool LastLineEmpty() const {
    const std::vector<std::string> lines = Lines();
    return !lines.empty() && lines.back().find_first_not_of(' ') == std::string::npos;
  }
  // Lines whose status word (the line's end) is word.
  int LinesEnding(const std::string& word) const {
    int n = 0;
    for (std::string l : Lines()) {
      while (!l.empty() && l.back() == ' ') l.pop_back();
      n += l.size() >= word.size() && l.compare(l.size() - word.size(), word.size(), word) == 0;
    }
    return n;
  }

  UpdateState state;
  std::vector<bool> locks;
  ProgrammingCycle cycle{boot, ex, images, status, state, [this](bool fullLock) {
                           locks.push_back(fullLock);
                           ex.ClearStop();
                         }};

  std::optional<FlashModel> model;
  const firmware::ImageLayout* layout = nullptr;
  std::vector<Received> received;
  std::map<std::uint8_t, std::optional<Bytes>> scripted;
  std::deque<Bytes> blankAnswers;
  std::optional<Bytes> wholeAnswer;
  bool silentWrites = false;
  int blankChecks = 0;
  int writes = 0;
  std::uint32_t lostBlock = 0xFFFFFFFF;
  int loseAttempts = 0;
};

}  // namespace isp::update::test
