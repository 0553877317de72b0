/*
 * Pins down how a device code and the connection settings choose the link handling: frame kind for
 * each direction, USB or serial, scrambling, CRC-32 family and relay envelope. The functions under
 * test take plain values, so the tests share no state. Code 199 first goes through a mapping step,
 * and the mapped code is what the frame kind lookup must be given.
 */
#include "link/device_sets.hpp"

#include <gtest/gtest.h>

namespace isp::link {
namespace {

// The two directions are kept apart because they can differ: code 189 sends Addressed frames but
// is answered Raw, and the Escaped senders are answered Raw too.
struct KindCase {
  std::uint16_t code;
  FrameKind send;
  FrameKind receive;
};

TEST(DeviceSets, FrameKindByMappedCode) {
  const KindCase cases[] = {
      {24, FrameKind::HexText, FrameKind::HexText},
      {86, FrameKind::HexText, FrameKind::HexText},
      {193, FrameKind::Addressed, FrameKind::Addressed},
      {207, FrameKind::Addressed, FrameKind::Addressed},
      {189, FrameKind::Addressed, FrameKind::Raw},
      {159, FrameKind::ByteSum, FrameKind::ByteSum},
      {190, FrameKind::STagged, FrameKind::STagged},
      {217, FrameKind::STagged, FrameKind::STagged},
      {225, FrameKind::STagged, FrameKind::STagged},
      {294, FrameKind::STagged, FrameKind::STagged},
      {299, FrameKind::STagged, FrameKind::STagged},
      {166, FrameKind::Crc32, FrameKind::Crc32},
      {168, FrameKind::Crc32, FrameKind::Crc32},
      {208, FrameKind::FfLed, FrameKind::FfLed},
      {210, FrameKind::FfLed, FrameKind::FfLed},
      {228, FrameKind::FfLed, FrameKind::FfLed},
      {253, FrameKind::FfLed, FrameKind::FfLed},
      {300, FrameKind::FfLed, FrameKind::FfLed},
      // Neighbours of the ranges and unlisted codes are escaped-frame devices.
      {209, FrameKind::Escaped, FrameKind::Raw},
      {192, FrameKind::Escaped, FrameKind::Raw},
      {227, FrameKind::Escaped, FrameKind::Raw},
      {301, FrameKind::Escaped, FrameKind::Raw},
      {94, FrameKind::Escaped, FrameKind::Raw},
      {0, FrameKind::Escaped, FrameKind::Raw},
      {kRs232Code199, FrameKind::Escaped, FrameKind::Raw},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(SendKind(c.code), c.send) << FrameKindName(SendKind(c.code));
    EXPECT_EQ(ReceiveKind(c.code), c.receive) << FrameKindName(ReceiveKind(c.code));
  }
}

// With the group set and the option clear, 199 maps to kRs232Code199 and becomes Escaped. The two
// other combinations tried keep 199, which is Addressed, and 198 shows that a neighbouring code is
// left alone.
TEST(DeviceSets, Code199IsAnEscapedDeviceOnlyInTheRs485GroupWithoutTheOption) {
  EXPECT_EQ(MappedCode(199, true, false), kRs232Code199);
  EXPECT_EQ(MappedCode(199, true, true), 199);
  EXPECT_EQ(MappedCode(199, false, false), 199);
  EXPECT_EQ(MappedCode(198, true, false), 198);
  EXPECT_EQ(SendKind(MappedCode(199, true, true)), FrameKind::Addressed);
  EXPECT_EQ(SendKind(MappedCode(199, true, false)), FrameKind::Escaped);
}

// The second argument is the serial choice. 0 means none is chosen, and 1 or 2 takes code 159 off
// USB.
TEST(DeviceSets, UsbNeedsNoSerialPortChosen) {
  EXPECT_TRUE(UsbDevice(159, 0));
  EXPECT_FALSE(UsbDevice(159, 1));
  EXPECT_FALSE(UsbDevice(159, 2));
  EXPECT_TRUE(UsbChunked(262, 0));
  // Single-report USB devices.
  for (std::uint16_t code : {138, 159, 189}) {
    EXPECT_TRUE(UsbDevice(code, 0)) << code;
    EXPECT_FALSE(UsbChunked(code, 0)) << code;
  }
  EXPECT_FALSE(UsbDevice(140, 0));
  EXPECT_FALSE(UsbChunked(40, 0));
}

// The loops pass 1 so that the exemption comes from the code alone. Code 165 is scrambled with 1
// but exempt with 0.
TEST(DeviceSets, NoScramble) {
  for (std::uint16_t code : {28, 38, 109, 166, 199, 217, 220, 226, 238, 247, 253, 266, 300, 305})
    EXPECT_TRUE(NoScramble(code, 1)) << code;
  for (std::uint16_t code : {26, 94, 146, 165, 218, 219, 227, 230, 231, 239, 242, 254, 301})
    EXPECT_FALSE(NoScramble(code, 1)) << code;
  // Every USB device is exempt while it is on the USB link.
  EXPECT_TRUE(NoScramble(165, 0));
}

// 165 and 169 bound the family from outside. A code without an envelope gives an empty optional,
// not a type of 0.
TEST(DeviceSets, Crc32FamilyAndRelayEnvelope) {
  EXPECT_FALSE(Crc32Family(165));
  EXPECT_TRUE(Crc32Family(167));
  EXPECT_FALSE(Crc32Family(169));
  EXPECT_EQ(RelayEnvelopeType(94), 0x01);
  EXPECT_EQ(RelayEnvelopeType(95), 0x03);
  EXPECT_EQ(RelayEnvelopeType(129), 0x03);
  EXPECT_FALSE(RelayEnvelopeType(96).has_value());
}

}  // namespace
}  // namespace isp::link
