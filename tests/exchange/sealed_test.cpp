// The encrypted entry messages run over the real exchange: SendSealed goes
// out as one frame, ReceiveSealed waits through PollStep on the clock.
#include <gtest/gtest.h>

#include "exchange_fixture.hpp"
#include "link/checksums.hpp"
#include "link/link_crypto.hpp"
#include "link/link_encryption.hpp"
#include "platform/random.hpp"

namespace isp::link::test {
namespace {

// Runs the link encryption against the fixture's real exchange with the test playing the device.
// DeviceMessage builds an answer encrypted with the key that crypto is given, the port feeds it
// while ReceiveSealed waits in message processing, and whatever SendSealed puts out is caught in
// writes.
class SealedOverExchangeTest : public ExchangeFixture {
 protected:
  static LinkProductData Data() {
    LinkProductData d;
    for (std::size_t i = 0; i < 16; ++i) d.key[i] = static_cast<std::uint8_t>(0x30 + 3 * i);
    d.scrambleAddend = kAddend;
    d.agreementState = 0x01020304;
    return d;
  }

  // A message as the device sends it.
  Bytes DeviceMessage(std::string_view text) {
    auto lo = static_cast<std::uint8_t>(text.size());
    Bytes body = {0x01, 0x02, 0x03, 0x04};
    body.insert(body.end(), text.begin(), text.end());
    while (body.size() < 12) body.push_back(0x77);
    // The checksum takes 0x00 and the text length first, then the padded body, all before
    // encryption. "READY" makes 4 + 5 bytes, padded to 12, and 16 with the checksum.
    std::uint32_t crc = Crc32Of(body, Crc32Step(Crc32Step(kCrc32Start, 0x00), lo));
    for (int s = 24; s >= 0; s -= 8) body.push_back(static_cast<std::uint8_t>(crc >> s));
    EncryptBuffer(body, data.key);
    Bytes msg = {0xFF, 0xFF, 0xFF, 0x00, lo};
    for (std::uint8_t b : body) msg.push_back(b);
    return msg;
  }

  LinkProductData data = Data();
  platform::SeededRandom random{11};
  LinkEncryption crypto{data, scrambler, ex, random};
};

TEST_F(SealedOverExchangeTest, ReceivesAMessageThatArrivesDuringTheWait) {
  const Bytes msg = DeviceMessage("READY");
  const std::uint64_t t0 = clock.NowMs();
  // Equality rather than >= feeds the message once, not again on every later pass.
  onMessages = [&] {
    if (clock.NowMs() - t0 == 250) port->Feed(msg);
  };
  EXPECT_EQ(crypto.ReceiveSealed(), "READY");
  EXPECT_FALSE(ex.StopFlag());
}

TEST_F(SealedOverExchangeTest, TimesOutAfterItsAllowedTimeWithoutStopping) {
  const std::uint64_t t0 = clock.NowMs();
  EXPECT_EQ(crypto.ReceiveSealed(), "");
  EXPECT_EQ(clock.NowMs() - t0, 1201u);
  EXPECT_FALSE(ex.StopFlag());
}

TEST_F(SealedOverExchangeTest, SendsOneFrameWithTheSenderHeader) {
  ASSERT_TRUE(crypto.SendSealed("abc"));
  ASSERT_EQ(writes.size(), 1u);
  const Bytes& w = writes[0].bytes;
  // "abc" fills 4 + 3 bytes, padded to 12, plus 4 of checksum; the header's last byte is the text
  // length.
  ASSERT_EQ(w.size(), 6u + 16u);
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 6), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x03}));
}

}  // namespace
}  // namespace isp::link::test
