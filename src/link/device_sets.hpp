// Device sets that decide how the links talk to the current device: the
// frame kind of each family, the USB devices, the devices that never
// scramble, the relay-module devices. All are plain functions of the device
// code (and of the few link choices that change them), driven by tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace isp::link {

// The wire formats of the device families.
enum class FrameKind : std::uint8_t {
  HexText,
  Addressed,
  ByteSum,
  STagged,
  Crc32,
  FfLed,
  Escaped,
  Raw,
};
inline constexpr std::size_t kFrameKindCount = 8;

std::string_view FrameKindName(FrameKind k);

// An inclusive range of device codes.
struct CodeRange {
  std::uint16_t lo;
  std::uint16_t hi;
};

// The code that device 199 takes on RS-232: it then belongs to no framed
// family and is reached with escaped frames.
inline constexpr std::uint16_t kRs232Code199 = 30199;

// DeviceCode, except that 199 becomes kRs232Code199 when the RS-485 device
// group is selected and its "Us&e RS-485" option is unchecked.
std::uint16_t MappedCode(std::uint16_t deviceCode, bool rs485Group, bool rs485Option);

// Frame kind for sending and for answers, by mapped code. Codes that belong
// to no framed family send escaped frames and receive raw bytes.
FrameKind SendKind(std::uint16_t mappedCode);
FrameKind ReceiveKind(std::uint16_t mappedCode);

// serialChosen: 0 when no serial port was chosen for this update.
bool UsbDevice(std::uint16_t deviceCode, std::uint8_t serialChosen);
bool UsbChunked(std::uint16_t deviceCode, std::uint8_t serialChosen);
// Link scrambling is never switched on for these.
bool NoScramble(std::uint16_t deviceCode, std::uint8_t serialChosen);
bool Crc32Family(std::uint16_t deviceCode);

// Type byte of the relay-module envelope for the devices reached through a
// relay module (when their "&Direct connection" option is unchecked).
std::optional<std::uint8_t> RelayEnvelopeType(std::uint16_t deviceCode);

}  // namespace isp::link
