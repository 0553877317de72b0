// A simulated control panel with bus expanders behind it: the panel relays
// the tool's frames (addressed, 8-bit sum or 'S'-tagged, as the panel's
// family frames them) to a bus of simulated expanders at chosen addresses.
// The expanders answer the searches (mask probes 0xFD / 0xFE, range probes
// 0xFC), the identification ("Y" in the "V" form, 0xDD, the 64-byte
// identification block "W", the firmware suffix "I"), the start of their
// boot loaders (0xA4), the bus-wide update (0xF1 0xAA, the erase broadcast
// 0x8B, the 0xF2 queries for missing blocks, block writes 0x83 to the
// broadcast address, the restart 0xF4) and, addressed one by one, the boot
// loader's command set of the normal update (readiness request, erase,
// blank check, writes, the whole-image check "I", restart).
//
// Several expanders may share an address (a conflict: their "Y" answers
// take turns) and one may already sit in its boot loader (it listens at
// address 127 only to the boot loader check and takes no part in the
// range probes).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "devsim/device_data.hpp"
#include "devsim/framed_link.hpp"
#include "devsim/sim_serial.hpp"

namespace isp::devsim {

struct SimExpander {
  std::uint16_t address = 0;
  std::uint16_t deviceCode = 0;
  // The boot loader's version, "d.dd" (its "V" answer).
  std::string bootVersion = "5.10";
  // The firmware it holds: the payload of a kind-1 image (code, the
  // whole-image value, the identification record). Only the code blocks
  // are erased and written.
  std::vector<std::uint8_t> flash;
  // Already in its boot loader (as after an update that did not finish).
  bool inBootLoader = false;
  // A flash fault: every block it programs keeps one wrong bit.
  bool corruptsWrites = false;
  // It misses this many of the boot loader starts (0xA4) it hears.
  unsigned missesStarts = 0;
};

class ExpanderPanel : public SimDevice {
 public:
  // Most blocks one 0xF2 answer asks for.
  static constexpr std::uint8_t kBlocksPerRequest = 8;
  static constexpr std::uint64_t kTurnaroundUs = 500;

  // `kind`: the panel family's frames (Addressed, ByteSum or STagged).
  ExpanderPanel(FrameFamily kind, const DeviceAccessCodes& codes,
                std::vector<SimExpander> expanders);
  // A caller that names the frames by another enumeration with a
  // FrameKindName (the tool's, found where the caller includes it): the
  // family of the same name.
  template <typename Kind>
  requires(std::is_enum_v<Kind> && !std::is_same_v<Kind, FrameFamily>)
      ExpanderPanel(Kind kind, const DeviceAccessCodes& codes, std::vector<SimExpander> expanders)
      : ExpanderPanel(FrameFamilyNamed(FrameKindName(kind)), codes, std::move(expanders)) {}

  // The first four bytes of an expander boot loader's answer to the boot
  // loader check (product data "bootloader.expander_signature").
  std::array<std::uint8_t, 4> expanderSignature{};

  SerialLineSettings LineSettings() const override;
  void OnByte(std::uint8_t b, std::uint64_t atUs, DeviceTx& tx) override;

  const std::vector<SimExpander>& Expanders() const { return bus_; }
  // The expander at `address` (the first one when several share it).
  const SimExpander* At(std::uint16_t address) const;
  // Whether its code blocks hold the code of `image` (a kind-1 payload).
  bool HoldsCode(std::uint16_t address, const std::vector<std::uint8_t>& image) const;
  // Bus-wide block writes that reached at least one expander.
  unsigned BroadcastWrites() const { return broadcastWrites_; }
  // Search probes (0xFD, 0xFE, 0xFC) the panel relayed, by command byte.
  unsigned Probes(std::uint8_t command) const { return probes_[command]; }
  // Commands (first byte) each expander took, per address.
  unsigned CommandsTo(std::uint16_t address, std::uint8_t first) const;

 private:
  struct State {
    bool prepared = false;
    std::vector<bool> written;
    std::uint8_t nonce = 0x31;
    std::vector<std::vector<std::uint8_t>> log;
  };
  void Handle(const FramedCommand& c, std::uint64_t atUs, DeviceTx& tx);
  // Whether the frame goes to every expander, and the address it names.
  bool Broadcast(const FramedCommand& c) const;
  void Reply(DeviceTx& tx, std::uint64_t atUs, std::uint16_t address, std::uint8_t command,
             const Bytes& answer);
  // One expander's answer to an addressed command; nullopt: silent.
  std::optional<Bytes> Answer(std::size_t index, const Bytes& p);
  void Erase(std::size_t index);
  bool WriteBlock(std::size_t index, const Bytes& p);
  std::uint32_t CodeBlocks(std::size_t index) const;
  std::array<std::uint8_t, 4> WholeValue(std::size_t index) const;
  Bytes IdentV(std::size_t index);
  Bytes RecordBlock(std::size_t index) const;

  FrameFamily kind_;
  DeviceAccessCodes codes_;
  FramedReceiver receiver_;
  std::vector<SimExpander> bus_;
  std::vector<State> state_;
  std::optional<std::uint64_t> lastByteUs_;
  unsigned broadcastWrites_ = 0;
  unsigned conflictTurn_ = 0;
  std::array<unsigned, 256> probes_{};
};

}  // namespace isp::devsim
