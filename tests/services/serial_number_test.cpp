/*
 * Checks reading, entering and writing a device's serial number over its text commands. Free tests
 * cover the record format and the command-line parameter. The service tests run against a scripted
 * device at 4800 bit/s: a number is accepted once two successive records agree, and a write
 * carries the response to the challenge in the last record. After a write the number is read
 * again, and the tests compare the device's state, the prompts and the status lines.
 */
#include "update/serial_number.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "services_fixture.hpp"

namespace isp::update::test {
namespace {

// A record is 23 characters: "#+", six digits of number, six of complement, eight of challenge and
// a carriage return. The callers mask the complement to 24 bits so that it fits its field.
std::string Record(std::uint32_t number, std::uint32_t complement, std::uint32_t challenge) {
  return "#+" + HexStr(number, 6) + HexStr(complement, 6) + HexStr(challenge, 8) + "\r";
}

TEST(SerialRecordTest, ParseAndValidity) {
  const auto r = SerialRecord::Parse(Record(12345, ~12345u & 0xFFFFFF, 0xCAFEF00D));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->number, 12345u);
  EXPECT_EQ(r->challenge, 0xCAFEF00Du);
  EXPECT_TRUE(r->Valid());

  std::string lower = Record(0xABCDE, ~0xABCDEu & 0xFFFFFF, 1);
  // Position 4 lies within the number, so a lower-case digit is the one defect of this record.
  lower[4] = 'c';
  const std::string malformed[] = {
      lower,
      Record(1, 2, 3).substr(0, 22),
      "#-" + Record(1, 2, 3).substr(2),
      "+#" + Record(1, 2, 3).substr(2),
      Record(1, 2, 3).substr(0, 22) + "\n",
      "#+0000G1FFFFFE00000000\r",
  };
  for (const std::string& m : malformed) EXPECT_FALSE(SerialRecord::Parse(m)) << m;

  struct Case {
    std::uint32_t number, complement;
    bool valid;
  };
  // Valid means a number from 1 to 0xFFFFF with a matching 24-bit complement. 0 and 0x100000 have
  // correct complements and fail by range alone; the last row's complement is off by one.
  const Case cases[] = {
      {1, 0xFFFFFE, true},         {0xFFFFF, 0xF00000, true}, {0, 0xFFFFFF, false},
      {0x100000, 0xEFFFFF, false}, {12345, 12345, false},     {12345, ~12346u & 0xFFFFFF, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ((SerialRecord{c.number, c.complement, 0}.Valid()), c.valid) << c.number;
}

// Only the last parameter counts, so "SetSN=5" before "REG=W=" has no effect. Numbers are decimal,
// may have leading zeros and end at 1048575. A bad number gives neither a question nor a write,
// unlike a bare "SetSN", which asks.
TEST(SerialParameterTest, TheLastParameterOnly) {
  struct Case {
    std::vector<std::string> params;
    bool ask;
    std::optional<std::uint32_t> write;
  };
  const Case cases[] = {
      {{"3", "AUTO", "SetSN"}, true, std::nullopt},
      {{"3", "AUTO", "SetSN=1048575"}, false, 1048575},
      {{"SetSN=1"}, false, 1},
      {{"SetSN=007"}, false, 7},
      {{"3", "SetSN=0"}, false, std::nullopt},
      {{"3", "SetSN=1048576"}, false, std::nullopt},
      {{"3", "SetSN="}, false, std::nullopt},
      {{"3", "SetSN=12a"}, false, std::nullopt},
      {{"3", "SetSN=-5"}, false, std::nullopt},
      {{"3", "SetSN=99999999999"}, false, std::nullopt},
      {{"SetSN", "AUTO"}, false, std::nullopt},
      {{"SetSN=5", "REG=W="}, false, std::nullopt},
      {{}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const SerialRequest r = ParseSerialParameter(c.params);
    EXPECT_EQ(r.ask, c.ask) << c.params.size();
    EXPECT_EQ(r.write, c.write) << (c.params.empty() ? "" : c.params.back());
  }
}

// A device's running firmware with a serial record: the read request is
// answered at 4800 bit/s; a write is taken when it carries the response to
// the challenge of the last record read, and the challenge then changes.
struct SerialDevice {
  explicit SerialDevice(ResponseFunction r) : response(r) {}
  ResponseFunction response;
  std::uint32_t number = 12345;
  std::uint32_t complement = ~12345u & 0xFFFFFF;
  std::uint32_t challenge = 0x0BADBEEF;
  bool confirmsWrites = true;
  bool keepsWrites = true;
  int silentReads = 0;
  int writes = 0;
  std::string lastWrite;
  // Every read answer differs from the one before (the number toggles).
  bool unstable = false;

  std::optional<std::string> Answer(const std::string& cmd, std::uint32_t baud) {
    if (baud != 4800) return std::nullopt;
    if (cmd == std::string("\xFF#?\r")) {
      if (silentReads > 0) {
        --silentReads;
        return std::nullopt;
      }
      // The complement isn't adjusted, so the records alternate between two forms.
      if (unstable) number ^= 1;
      return Record(number, complement, challenge);
    }
    if (cmd.rfind("#!", 0) == 0 && cmd.size() == 23 && cmd.back() == '\r') {
      // Counted and stored before the checks, so that tests can also see a write the device
      // doesn't confirm.
      ++writes;
      lastWrite = cmd;
      // A write has the fields of a record behind "#!", so exchanging the prefix lets the record
      // parser take it apart.
      const auto r = SerialRecord::Parse("#+" + cmd.substr(2));
      if (!r || r->challenge != response(challenge) || !confirmsWrites) return std::nullopt;
      // With keepsWrites off, the device confirms the write but goes on reporting the old record.
      if (keepsWrites) {
        number = r->number;
        complement = r->complement;
      }
      challenge = challenge * 69069 + 1;
      return "#+\r";
    }
    return std::nullopt;
  }
};

class SerialNumberTest : public ServicesFixture {
 protected:
  SerialNumberTest() {
    ctx.deviceCode = 28;
    images.DeviceCode = 28;
    textDevice = [this](const std::string& cmd) { return device.Answer(cmd, port->settings.baud); };
  }

  SerialNumber Service(std::vector<std::string> params) {
    return SerialNumber(links, codes.serial, std::move(params));
  }
  std::string LineText(int n) const { return std::string(status.Line(n)); }
  bool LineHas(int n, const std::string& text) const {
    return LineText(n).find(text) != std::string::npos;
  }

  SerialDevice device{codes.serial};
};

// Two agreeing records are enough here, and a valid number without a SetSN parameter leads to no
// prompt and no write.
TEST_F(SerialNumberTest, AValidRecordIsReadTwiceAndShown) {
  SerialNumber sn = Service({"3", "AUTO"});
  EXPECT_TRUE(sn.Run());
  EXPECT_EQ(sn.Shown(), "12345");
  EXPECT_EQ(CountText("\xFF#?\r"), 2u);
  EXPECT_EQ(device.writes, 0);
  EXPECT_TRUE(ui.inputs().empty());
  ASSERT_EQ(status.Cursor(), 1);
  EXPECT_EQ(LineText(1).rfind("Reading serial number", 0), 0u);
  EXPECT_TRUE(LineHas(1, "SN = 12345"));
  EXPECT_EQ(StatusAttribute(1), components::attr::kPlain);
  for (std::uint32_t b : bauds) EXPECT_EQ(b, 4800u);
}

TEST_F(SerialNumberTest, AnInvalidRecordAsksForANumberAndWritesIt) {
  device.complement = 0;
  ui.QueueInput("0");        // out of range
  ui.QueueInput("1048576");  // out of range
  ui.QueueInput("12x");      // not a number
  ui.QueueInput("777");
  // Copied before the run, because the device changes its challenge once it has confirmed the
  // write.
  const std::uint32_t challenge = device.challenge;
  SerialNumber sn = Service({"3"});
  EXPECT_TRUE(sn.Run());
  ASSERT_EQ(ui.inputs().size(), 4u);
  EXPECT_EQ(ui.inputs()[0].caption, "Serial number");
  EXPECT_EQ(ui.inputs()[0].prompt, SerialNumber::kPromptInvalid);
  EXPECT_EQ(ui.inputs()[0].defaultText, "???");
  EXPECT_EQ(device.writes, 1);
  EXPECT_EQ(device.lastWrite, "#!" + HexStr(777, 6) + HexStr(~777u & 0xFFFFFF, 6) +
                                  HexStr(codes.serial(challenge), 8) + "\r");
  // Reading, writing, reading again.
  ASSERT_EQ(status.Cursor(), 3);
  EXPECT_TRUE(LineHas(1, "ok"));
  EXPECT_EQ(LineText(2).rfind("Writing serial number", 0), 0u);
  EXPECT_TRUE(LineHas(2, "ok"));
  EXPECT_TRUE(LineHas(3, "SN = 777"));
  EXPECT_EQ(sn.Shown(), "777");
}

TEST_F(SerialNumberTest, SetSnWithANumberWritesWithoutAsking) {
  SerialNumber sn = Service({"3", "AUTO", "SetSN=1048575"});
  EXPECT_TRUE(sn.Run());
  EXPECT_TRUE(ui.inputs().empty());
  EXPECT_EQ(device.writes, 1);  // the second reading writes nothing
  EXPECT_EQ(device.number, 1048575u);
  EXPECT_TRUE(LineHas(status.Cursor(), "SN = 1048575"));
}

TEST_F(SerialNumberTest, SetSnAsksWithTheCurrentNumber) {
  ui.QueueInput("4242");
  SerialNumber sn = Service({"3", "SetSN"});
  EXPECT_TRUE(sn.Run());
  ASSERT_EQ(ui.inputs().size(), 1u);
  EXPECT_EQ(ui.inputs()[0].prompt, SerialNumber::kPrompt);
  EXPECT_EQ(ui.inputs()[0].defaultText, "12345");
  EXPECT_EQ(device.number, 4242u);
  EXPECT_TRUE(LineHas(status.Cursor(), "SN = 4242"));
}

// A number out of range doesn't fall back to asking: the run only reads and shows the number the
// device already has.
TEST_F(SerialNumberTest, AnInvalidSetSnNumberIsIgnored) {
  for (const char* param : {"SetSN=0", "SetSN=1048576"}) {
    SerialNumber sn = Service({"3", param});
    EXPECT_TRUE(sn.Run()) << param;
    EXPECT_EQ(device.writes, 0) << param;
    EXPECT_TRUE(ui.inputs().empty()) << param;
    EXPECT_TRUE(LineHas(status.Cursor(), "SN = 12345")) << param;
  }
}

// Complement and number are equal here, which makes the record invalid and opens the box. Cancel
// returns false before anything is written.
TEST_F(SerialNumberTest, CancelInTheNumberBoxEndsTheUpdate) {
  device.complement = device.number;
  ui.QueueInput(std::nullopt);
  SerialNumber sn = Service({});
  EXPECT_FALSE(sn.Run());
  EXPECT_EQ(device.writes, 0);
}

// Run returns true even though the number is still invalid, and the second reading neither asks
// nor writes again.
TEST_F(SerialNumberTest, ARecordStillInvalidAfterTheWriteShowsQuestionMarksInRed) {
  device.complement = 0;
  device.keepsWrites = false;
  ui.QueueInput("99");
  SerialNumber sn = Service({});
  EXPECT_TRUE(sn.Run());
  EXPECT_EQ(device.writes, 1);
  EXPECT_EQ(ui.inputs().size(), 1u);  // only the first reading asks
  EXPECT_TRUE(LineHas(status.Cursor(), "SN = ???"));
  EXPECT_EQ(StatusAttribute(status.Cursor()), components::attr::kError);
}

TEST_F(SerialNumberTest, TwoAgreeingRecordsAreNeededWithinSevenTries) {
  // Five silent tries leave two for the agreeing records, seven in all. With six silent tries just
  // one record arrives, and the run fails.
  device.silentReads = 5;
  EXPECT_TRUE(Service({}).Run());
  EXPECT_EQ(CountText("\xFF#?\r"), 7u);

  textCommands.clear();
  device.silentReads = 6;
  EXPECT_FALSE(Service({}).Run());
  EXPECT_EQ(CountText("\xFF#?\r"), 7u);
  EXPECT_TRUE(LineHas(status.Cursor(), "?"));
  EXPECT_FALSE(LineHas(status.Cursor(), "SN ="));

  textCommands.clear();
  // The number toggles, so the first and third records are equal, but never two in a row. Failure
  // here shows that each record is compared with the one directly before it.
  device.unstable = true;
  EXPECT_FALSE(Service({}).Run());
  EXPECT_EQ(CountText("\xFF#?\r"), 7u);
}

// The write is sent once and not repeated. The cursor stays on the writing line, so no second
// reading was started.
TEST_F(SerialNumberTest, AnUnconfirmedWriteEndsTheUpdate) {
  device.confirmsWrites = false;
  SerialNumber sn = Service({"SetSN=5"});
  EXPECT_FALSE(sn.Run());
  EXPECT_EQ(device.writes, 1);
  EXPECT_EQ(LineText(status.Cursor()).rfind("Writing serial number", 0), 0u);
  EXPECT_TRUE(LineHas(status.Cursor(), "?"));
  EXPECT_FALSE(LineHas(status.Cursor(), "ok"));
}

}  // namespace
}  // namespace isp::update::test
