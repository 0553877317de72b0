// The Win32 serial layer against a real port: a pseudo-terminal mapped as
// a COM port of the Wine prefix and registered in the serial-port map by
// wine_serial_test.py, whose peer on the other end echoes every byte and
// answers the byte 0x05 with the line settings the Linux terminal holds
// ("<speed> <N|E|O> <data bits> <stop bits> <flow>\n").
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial_win32.hpp"

namespace isp::platform {
namespace {

constexpr std::uint8_t kAskSettings = 0x05;

std::string TestPort() {
  const char* p = std::getenv("ISP_TEST_PORT");
  return p != nullptr ? p : "";
}

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class WinSerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = TestPort();
    if (port_.empty()) GTEST_SKIP() << "ISP_TEST_PORT names no port (run by wine_serial_test.py)";
  }

  std::unique_ptr<SerialLine> OpenConfigured(SerialLineSettings s = {}) {
    SerialOpenResult r = backend_.Open(port_);
    EXPECT_EQ(r.status, SerialOpenStatus::Ok) << r.error;
    if (!r.line) return nullptr;
    EXPECT_TRUE(r.line->Configure(s));
    return std::move(r.line);
  }

  // Reads until `n` bytes came or two seconds passed, waiting in between.
  static std::vector<std::uint8_t> ReadBytes(SerialLine& line, std::size_t n) {
    std::vector<std::uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::uint8_t b = 0;
      if (line.ReadByte(b))
        got.push_back(b);
      else
        line.WaitReadable(50);
    }
    return got;
  }

  static std::string PeerSettings(SerialLine& line) {
    const std::uint8_t ask[] = {kAskSettings};
    EXPECT_TRUE(line.Write(ask));
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      std::uint8_t b = 0;
      if (!line.ReadByte(b)) {
        line.WaitReadable(50);
        continue;
      }
      if (b == '\n') return text;
      text.push_back(static_cast<char>(b));
    }
    return "(no answer: " + text + ")";
  }

  std::string port_;
  WinSerialBackend backend_;
};

TEST_F(WinSerialTest, TheRegistryMapListsThePortByItsExactName) {
  const std::vector<std::string> ports = backend_.ListPorts();
  EXPECT_NE(std::find(ports.begin(), ports.end(), port_), ports.end());
  EXPECT_TRUE(backend_.PortExists(port_));
  std::string lower = port_;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_FALSE(backend_.PortExists(lower));
  EXPECT_FALSE(backend_.PortExists("COM250"));
}

TEST_F(WinSerialTest, ThePortIsHeldExclusivelyAndMissingPortsAreNotFound) {
  SerialOpenResult first = backend_.Open(port_);
  ASSERT_EQ(first.status, SerialOpenStatus::Ok) << first.error;
  EXPECT_EQ(first.path, "\\\\.\\" + port_);
  SerialOpenResult second = backend_.Open(port_);
  EXPECT_EQ(second.status, SerialOpenStatus::InUse);
  EXPECT_FALSE(second.line);
  first.line.reset();
  SerialOpenResult again = backend_.Open(port_);
  EXPECT_EQ(again.status, SerialOpenStatus::Ok) << "closing must release the port";

  SerialOpenResult missing = backend_.Open("COM250");
  EXPECT_EQ(missing.status, SerialOpenStatus::NotFound);
  EXPECT_FALSE(missing.error.empty());
}

TEST_F(WinSerialTest, EveryDivisorAndParityReachesTheDriverAndTheLine) {
  std::unique_ptr<SerialLine> line = OpenConfigured();
  ASSERT_TRUE(line);
  for (std::uint32_t divisor : {1u, 2u, 3u, 4u, 6u, 12u, 18u, 24u, 96u}) {
    for (SerialParity parity : {SerialParity::None, SerialParity::Even, SerialParity::Odd}) {
      const std::uint32_t baud = 115200 / divisor;
      SCOPED_TRACE("divisor " + std::to_string(divisor) + " parity " +
                   std::to_string(static_cast<int>(parity)));
      // Wine sets speeds outside the classic table only through a UART's
      // custom divisor, which a pseudo-terminal does not have: it keeps the
      // speed it had. Real drivers take any of the table.
      if (UnderWine() && (baud == 28800 || baud == 6400)) continue;
      ASSERT_TRUE(line->Configure({baud, parity}));
      std::optional<CommLineState> s = ReadCommLineState(*line);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->baud, baud);
      // A Linux pseudo-terminal drops the parity flag of its settings (no
      // bits pass it), and Wine reads the settings back from it.
      const SerialParity lineParity = UnderWine() ? SerialParity::None : parity;
      EXPECT_EQ(s->parity, lineParity);
      EXPECT_EQ(s->dataBits, 8);
      EXPECT_EQ(s->stopBits, 1);
      EXPECT_TRUE(s->binary);
      EXPECT_FALSE(s->hardwareFlow);
      EXPECT_FALSE(s->softwareFlow);
      const char letter = lineParity == SerialParity::Even  ? 'E'
                          : lineParity == SerialParity::Odd ? 'O'
                                                            : 'N';
      EXPECT_EQ(PeerSettings(*line), std::to_string(baud) + " " + letter + " 8 1 none");
    }
  }
}

TEST_F(WinSerialTest, BytesGoBothWaysAndAWaitEndsAtItsBound) {
  std::unique_ptr<SerialLine> line = OpenConfigured();
  ASSERT_TRUE(line);
  std::vector<std::uint8_t> sent;
  for (int i = 0; i < 1500; ++i) {
    const auto b = static_cast<std::uint8_t>(i * 7 + 1);
    if (b != kAskSettings) sent.push_back(b);
  }
  ASSERT_TRUE(line->Write(sent));
  EXPECT_EQ(ReadBytes(*line, sent.size()), sent);

  // Nothing comes: the wait returns false once its bound has passed (the
  // thread blocks in the system meanwhile).
  std::uint8_t b = 0;
  EXPECT_FALSE(line->ReadByte(b));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(line->WaitReadable(100));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(90));
  EXPECT_LT(waited, std::chrono::seconds(5));

  // A byte that arrives ends the wait at once.
  const std::uint8_t one[] = {0x42};
  ASSERT_TRUE(line->Write(one));
  EXPECT_TRUE(line->WaitReadable(2000));
  ASSERT_TRUE(line->ReadByte(b));
  EXPECT_EQ(b, 0x42);
  EXPECT_FALSE(line->Gone());
}

TEST_F(WinSerialTest, AFreshOpenDiscardsWhatWasQueuedBefore) {
  {
    std::unique_ptr<SerialLine> line = OpenConfigured();
    ASSERT_TRUE(line);
    const std::uint8_t bytes[] = {1, 2, 3};
    ASSERT_TRUE(line->Write(bytes));
    ::Sleep(200);  // the echo is in the driver's queue now, unread
  }
  std::unique_ptr<SerialLine> line = OpenConfigured();
  ASSERT_TRUE(line);
  std::uint8_t b = 0;
  EXPECT_FALSE(line->WaitReadable(200) && line->ReadByte(b)) << "read " << int(b);
}

TEST_F(WinSerialTest, ModemLineCallsOnAPortWithoutModemLinesAreHarmless) {
  std::unique_ptr<SerialLine> line = OpenConfigured();
  ASSERT_TRUE(line);
  line->SetDtr(false);
  line->SetRts(false);
  line->SetDtr(true);
  line->SetRts(true);
  (void)line->GetCts();
  const std::uint8_t one[] = {0x33};
  ASSERT_TRUE(line->Write(one));
  EXPECT_EQ(ReadBytes(*line, 1), std::vector<std::uint8_t>{0x33});
}

// The port list from a registry key of the test's own (under the current
// user): string values are port names, other value types are not.
TEST(WinSerialRegistry, StringValuesOfTheKeyAreThePorts) {
  const std::wstring key = L"Software\\isp-tests\\serialcomm";
  ::RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
  WinSerialBackend none({key, true});
  EXPECT_TRUE(none.ListPorts().empty()) << "a missing key lists nothing";

  HKEY h = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &h, nullptr),
            ERROR_SUCCESS);
  auto setString = [&](const wchar_t* name, const std::wstring& value) {
    ::RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  };
  setString(L"\\Device\\Serial0", L"COM1");
  setString(L"\\Device\\VCP0", L"COM10");
  setString(L"\\Device\\Other", L"PORTX");
  const DWORD number = 3;
  ::RegSetValueExW(h, L"\\Device\\Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                   sizeof number);
  ::RegCloseKey(h);

  WinSerialBackend backend({key, true});
  std::vector<std::string> ports = backend.ListPorts();
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<std::string>{"COM1", "COM10", "PORTX"}));
  EXPECT_TRUE(backend.PortExists("COM10"));
  EXPECT_FALSE(backend.PortExists("COM3"));
  ::RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
}

}  // namespace
}  // namespace isp::platform
