// A control panel of the CRC-32 family (devices 166..168) with the modules
// behind its relay: the panel's boot loader answers on route 0, the modules
// on routes 1 and 2, each with a flash of its own, so that each part of a
// multi-part image reaches its own module. Commands arrive in zero-led
// CRC-32 frames that begin with the 0xFF marker (0xFF, 0xE1 or 0xE2, 0xFF
// on a relay route); answers go back in the same frames with the command's
// markers mirrored, then the command's first byte as the status byte, then
// the data (a lone status byte reads as the acknowledge).
//
// The panel's boot loader runs once the user switches the panel on; its
// modules keep running their firmware until the panel's reset command
// (the family's entry command) restarts them into their boot loaders. A
// module on a relay route does not acknowledge an erase: it stays busy
// until the erase is done and then answers the identification query again.
// The restart command 0xF4 ends a module's boot loader; on route 0 the
// whole panel runs its firmware and no longer listens.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytestr.hpp"
#include "devsim/device_data.hpp"
#include "devsim/framed_link.hpp"
#include "devsim/sim_serial.hpp"

namespace isp::devsim {

struct PanelModuleProfile {
  std::uint32_t flashBytes = 32768;   // a multiple of 128
  std::uint32_t sectorBytes = 16384;  // what one entry of an erase list erases
  // Where the module's firmware keeps its 64-byte identification record,
  // which the "W" query answers.
  std::uint32_t recordOffset = 128;
  std::string version = "2.10";  // digit, ".", digit, digit
  std::uint16_t code = 166;      // the device code its "Y" answer names
  std::uint32_t eraseUs = 1'500'000;
};

struct Crc32PanelProfile {
  // Route 0 (the panel's own processor), 1 and 2; at most three.
  std::vector<PanelModuleProfile> modules{PanelModuleProfile{}, PanelModuleProfile{}};
  std::uint32_t answerUs = 300;
  std::uint32_t writeUs = 2000;
};

class Crc32Panel : public SimDevice {
 public:
  // A partly received frame is dropped when the line stays quiet this long.
  static constexpr std::uint64_t kIdleResetUs = 20000;
  // The modules' boot loaders start this long after the reset command.
  static constexpr std::uint64_t kModuleStartUs = 20000;

  Crc32Panel(const Crc32PanelProfile& profile, const DeviceAccessCodes& codes);

  SerialLineSettings LineSettings() const override;
  void OnByte(std::uint8_t b, std::uint64_t atUs, DeviceTx& tx) override;
  std::optional<std::uint64_t> NextWakeUs() const override;
  void OnWake(std::uint64_t atUs, DeviceTx& tx) override;

  // The user switches the panel on at `atUs`: its boot loader starts, the
  // modules run their firmware.
  void SwitchOn(std::uint64_t atUs);
  bool PanelInBootLoader() const { return bootLoader_; }

  std::size_t ModuleCount() const { return modules_.size(); }
  // The flash of the processor on a route; empty for a route with none.
  std::span<const std::uint8_t> Flash(std::size_t route) const;
  // Puts a firmware into a processor's flash (at most its size).
  void LoadFlash(std::size_t route, std::span<const std::uint8_t> bytes);
  // The commands a processor's boot loader took, markers removed.
  const std::vector<ByteStr>& Commands(std::size_t route) const;
  // Reset commands the panel's boot loader took.
  unsigned Resets() const { return resets_; }
  // Commands whose route markers named no processor of the panel.
  unsigned Unrouted() const { return unrouted_; }
  const FramedCounts& Stats() const { return receiver_.Stats(); }

 private:
  struct Module {
    PanelModuleProfile profile;
    std::vector<std::uint8_t> flash;
    bool bootLoader = false;
    std::uint64_t busyUntilUs = 0;
    std::vector<ByteStr> commands;
  };

  void Handle(std::size_t route, const Bytes& markers, const ByteStr& p, std::uint64_t atUs,
              DeviceTx& tx);
  void Reply(DeviceTx& tx, std::uint64_t atUs, const Bytes& markers, std::uint8_t status,
             std::span<const std::uint8_t> data = {});
  ByteStr IdentAnswer(const Module& m) const;
  std::optional<ByteStr> EraseSectors(Module& m, std::span<const std::uint8_t> list);
  ByteStr BlankCheck(const Module& m) const;
  std::uint32_t ImageValue(const Module& m) const;

  DeviceAccessCodes codes_;
  Crc32PanelProfile profile_;
  std::vector<Module> modules_;
  FramedReceiver receiver_{FrameFamily::Crc32};
  std::optional<std::uint64_t> lastByteUs_;
  std::optional<std::uint64_t> switchOnUs_;
  std::optional<std::uint64_t> modulesStartUs_;
  bool bootLoader_ = false;
  unsigned resets_ = 0;
  unsigned unrouted_ = 0;
};

}  // namespace isp::devsim
