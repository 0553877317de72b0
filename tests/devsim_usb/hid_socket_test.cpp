// The HID socket: the message format, SocketHidBackend against simulated
// devices served in-process on a server thread (real clock), and the
// isp-devsim program serving them with --usb. Every wait is bounded.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "child_process.hpp"
#include "devsim/hid_socket_server.hpp"
#include "link/frame_layer.hpp"
#include "link/scrambler.hpp"
#include "platform/hid_socket.hpp"
#include "usb_host.hpp"

namespace isp::devsim::test {
namespace {

namespace fs = std::filesystem;
using platform::HidDevice;
using platform::HidDeviceInfo;
using platform::SocketHidBackend;
namespace hs = platform::hidsock;

// The chunked messages of a device within `ms` (stopping after `want`).
std::vector<std::string> Messages(HidDevice& h, int ms, std::size_t want) {
  // Kept outside the polling step, so that a message whose reports arrive in different tries is
  // still joined.
  ChunkAssembler a;
  std::vector<std::string> out;
  Within(
      ms,
      [&] {
        std::vector<std::uint8_t> r;
        // Takes all reports that are ready, so the result can hold more than `want` messages.
        while (h.ReadReport(r))
          if (auto m = a.Feed(r)) out.emplace_back(m->begin(), m->end());
        return out.size() >= want;
      },
      h.Fd());
  return out;
}

// Sends the remaining reports even after one has failed, as the write comes before `ok` in the
// condition. True only when no write failed.
bool Transfer(HidDevice& h, const std::vector<std::uint8_t>& data) {
  bool ok = true;
  for (const auto& r : ChunkReports(data)) ok = UsbBench::Write(h, r) && ok;
  return ok;
}

// The manufacturer is left unset and the product is set to an empty string; both states must
// survive the trip.
TEST(HidSocketFormatTest, DeviceEntriesKeepAbsentAndEmptyStringsApart) {
  HidDeviceInfo info;
  info.path = "sim-usb/0/1";
  info.vendorId = 0x1209;
  info.productId = 41;
  info.product = "";
  info.serialNumber = "S-1";
  const auto frame = hs::Writer().U32(7).Info(info).Frame(hs::MsgType::DeviceList);
  hs::FrameBuffer fb;
  // Split across two reads.
  fb.Append(std::span(frame).first(3));
  // Three bytes do not even complete the four-byte length, so no message comes out and the bytes
  // wait for the rest.
  EXPECT_FALSE(fb.Next());
  fb.Append(std::span(frame).subspan(3));
  auto m = fb.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, hs::MsgType::DeviceList);
  hs::Reader r(m->body);
  std::uint32_t id = 0;
  HidDeviceInfo back;
  ASSERT_TRUE(r.U32(id) && r.Info(back));
  EXPECT_TRUE(r.Complete());
  EXPECT_EQ(back, info);
  EXPECT_FALSE(back.manufacturer.has_value());
}

TEST(HidSocketFormatTest, TruncatedBodiesAndBadLengthsAreRejected) {
  const auto frame = hs::Writer().U32(1).Str("abc").Frame(hs::MsgType::Open);
  // The first five bytes, four of length and one of type, are skipped, and the last byte is cut
  // off. The number before the text still reads; the text does not.
  std::vector<std::uint8_t> body(frame.begin() + 5, frame.end() - 1);  // one byte short
  hs::Reader r(body);
  std::uint32_t id = 0;
  std::string s;
  EXPECT_TRUE(r.U32(id));
  EXPECT_FALSE(r.Str(s));
  EXPECT_FALSE(r.Complete());

  // A length of zero and one just above the maximum. Next gives nothing for an unfinished frame
  // too, so Bad is what tells the two apart.
  for (std::uint32_t bad : {0u, hs::kMaxMessage + 1}) {
    hs::FrameBuffer fb;
    const std::vector<std::uint8_t> head{
        static_cast<std::uint8_t>(bad >> 24), static_cast<std::uint8_t>(bad >> 16),
        static_cast<std::uint8_t>(bad >> 8), static_cast<std::uint8_t>(bad), 0x01};
    fb.Append(head);
    EXPECT_FALSE(fb.Next());
    EXPECT_TRUE(fb.Bad()) << bad;
  }
}

// Runs a HidSocketServer on its own thread over a simulated backend on the real clock, with the
// socket in a temporary directory per test. Devices are added before StartServer, while no other
// thread uses the backend. The server can be stopped and started again on the same path, and the
// backend with its devices lives through that.
class HidSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "devsim-usb-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    path = (dir / "hid.sock").string();
    stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(stopFd, 0);
  }
  void TearDown() override {
    // The thread uses the descriptor and the socket in the directory, so it must end before either
    // goes.
    StopServer();
    ::close(stopFd);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  SimUsbDevice& AddDevice(std::uint16_t code, bool bootLoader) {
    SimUsbOptions o = DefaultUsbOptions(code, data);
    o.startInBootLoader = bootLoader;
    // Short times in microseconds, 20 ms to leave the bus and 100 ms off it, keep the real waits
    // of the tests small.
    o.bootLeaveUs = 20'000;
    o.restartLeaveUs = 20'000;
    o.offBusUs = 100'000;
    return backend.AddDevice(DeviceProfile{.deviceCode = code}, codes, o);
  }
  void StartServer() {
    server = std::make_unique<HidSocketServer>(backend);
    std::string error;
    // Listening starts before the thread does, so a client can connect as soon as this returns,
    // and a failure reaches the test.
    ASSERT_TRUE(server->Listen(path, error)) << error;
    thread = std::thread([this] { end = server->Run(stopFd, false); });
  }
  void StopServer() {
    // A second call does nothing, as a test may stop the server itself before TearDown does.
    if (!thread.joinable()) return;
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(stopFd, &one, sizeof(one)), 8);
    thread.join();
    // Reading sets the event counter back to zero; otherwise the next server would see the old
    // stop request at once.
    std::uint64_t v = 0;
    ASSERT_EQ(::read(stopFd, &v, sizeof(v)), 8);
    server.reset();
  }

  fs::path dir;
  std::string path;
  int stopFd = -1;
  platform::MonotonicClock clock;
  SimHidBackend backend{clock};
  DeviceAccessCodes codes = Codes();
  UsbSimData data = UsbData();
  std::unique_ptr<HidSocketServer> server;
  std::thread thread;
  // Written by the server thread, so it is read only after the join in StopServer. It starts as
  // Failed, so Stopped proves that Run returned.
  HidSocketServer::End end = HidSocketServer::End::Failed;
};

TEST_F(HidSocketTest, ADeviceIsListedOpenedAndAnswersAcrossItsRestartIntoTheBootLoader) {
  // A copy from before the restart, since the device's path changes when it comes back.
  const HidDeviceInfo served = AddDevice(41, false).Info();
  StartServer();
  SocketHidBackend client(path);

  auto list = client.Enumerate();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], served);
  platform::HidOpenResult opened = client.Open(list[0]);
  ASSERT_EQ(opened.status, platform::HidOpenStatus::Ok) << opened.error;
  HidDevice& h = *opened.device;
  EXPECT_EQ(h.OutputReportLength(), 64u);
  EXPECT_EQ(h.Info(), served);
  EXPECT_GE(h.Fd(), 0);

  // The boot command: the readiness text, then the device leaves the bus.
  ASSERT_TRUE(Transfer(h, data.BootCommandsFor(41).at(0)));
  const auto answer = Messages(h, 2000, 1);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].size(), 9u);
  ASSERT_TRUE(Within(
      2000, [&] { return h.Gone(); }, h.Fd()));
  EXPECT_FALSE(Transfer(h, {'Y'}));

  // It comes back with the same strings, in its boot loader.
  ASSERT_TRUE(Within(3000, [&] { return client.Enumerate().size() == 1; }));
  list = client.Enumerate();
  EXPECT_EQ(list[0].serialNumber, served.serialNumber);
  // A new path marks the new attachment; opening the old one fails further down.
  EXPECT_NE(list[0].path, served.path);
  platform::HidOpenResult again = client.Open(list[0]);
  ASSERT_EQ(again.status, platform::HidOpenStatus::Ok);
  link::Scrambler s(codes.scrambleAddend);
  ASSERT_TRUE(Transfer(*again.device, link::FrameLayer::EscapedFrameBytes(ByteStr("Y"), s)));
  const auto ident = Messages(*again.device, 2000, 1);
  ASSERT_EQ(ident.size(), 1u);
  EXPECT_EQ(ident[0].substr(0, 5), "Y2.10");

  // An open of what is not attached.
  EXPECT_EQ(client.Open(served).status, platform::HidOpenStatus::NotFound);

  // Joins the server thread first, so that the end value and the backend can be read here.
  StopServer();
  EXPECT_EQ(end, HidSocketServer::End::Stopped);
  EXPECT_EQ(backend.Device(0).BootCommandsTaken(), 1u);
  EXPECT_EQ(backend.Device(0).Model().Commands().back(), ByteStr("Y"));
}

TEST_F(HidSocketTest, WhenTheServerGoesTheDevicesAreGoneAndTheClientConnectsAgainLater) {
  AddDevice(41, true);
  StartServer();
  SocketHidBackend client(path, 300);
  auto list = client.Enumerate();
  ASSERT_EQ(list.size(), 1u);
  auto opened = client.Open(list[0]);
  ASSERT_EQ(opened.status, platform::HidOpenStatus::Ok);

  StopServer();
  EXPECT_TRUE(Within(
      1000, [&] { return opened.device->Gone(); }, opened.device->Fd()));
  std::string text;
  std::uint32_t code = 0;
  EXPECT_FALSE(opened.device->WriteReport(ChunkReports({'Y'})[0], text, code));
  EXPECT_FALSE(text.empty());
  EXPECT_TRUE(client.Enumerate().empty());
  EXPECT_FALSE(client.Connected());

  StartServer();
  EXPECT_EQ(client.Enumerate().size(), 1u);
  EXPECT_TRUE(client.Connected());
  EXPECT_TRUE(opened.device->Gone()) << "a handle of the old connection stays gone";
}

TEST_F(HidSocketTest, AnUnpluggedDeviceIsReportedGoneToTheClient) {
  SimUsbOptions o = DefaultUsbOptions(41, data);
  o.startInBootLoader = true;
  // The first transfer is still answered; the second already fails to be written.
  o.unplugAfterTransfers = 1;
  backend.AddDevice(DeviceProfile{.deviceCode = 41}, codes, o);
  StartServer();
  SocketHidBackend client(path);
  auto list = client.Enumerate();
  ASSERT_EQ(list.size(), 1u);
  auto opened = client.Open(list[0]);
  ASSERT_EQ(opened.status, platform::HidOpenStatus::Ok);
  HidDevice& h = *opened.device;
  ASSERT_TRUE(Transfer(h, {'Y'}));
  EXPECT_EQ(Messages(h, 2000, 1).size(), 1u);
  EXPECT_FALSE(Transfer(h, {'Y'}));
  EXPECT_TRUE(Within(
      1000, [&] { return h.Gone(); }, h.Fd()));
  EXPECT_TRUE(client.Enumerate().empty());
  EXPECT_TRUE(client.Connected()) << "the connection itself stays";
}

TEST(HidSocketClientTest, WithoutAServerNothingIsListedAndNothingBlocks) {
  SocketHidBackend client((fs::temp_directory_path() / "no-such-isp-hid.sock").string());
  const auto start = Steady::now();
  EXPECT_TRUE(client.Enumerate().empty());
  HidDeviceInfo info;
  info.path = "x";
  EXPECT_EQ(client.Open(info).status, platform::HidOpenStatus::NotFound);
  EXPECT_LT(Steady::now() - start, std::chrono::seconds(1));
}

// --- the isp-devsim program ----------------------------------------------------------

TEST_F(HidSocketTest, TheProgramServesTwoDevicesAndDumpsTheFlashItWasWritten) {
  const std::string dump = (dir / "flash.bin").string();
  // The Child kills the program in its destructor, so a failed assertion leaves no process behind.
  Child child({ISP_DEVSIM_EXE, "--device", "41", "--usb", path, "--usb-devices", "2",
               "--usb-serial", "UNIT-7", "--state", "bootloader", "--dump", dump});
  // Waiting for this line keeps the client from connecting before the socket exists.
  const auto ready = child.ReadLine(5000);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, "isp-devsim: ready usb " + path + " (2 devices, boot loader)");

  SocketHidBackend client(path);
  auto list = client.Enumerate();
  ASSERT_EQ(list.size(), 2u);
  // The listing order is not relied on; "UNIT-7" sorts before "UNIT-7-2" because it is a prefix of
  // it.
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a.serialNumber < b.serialNumber; });
  EXPECT_EQ(list[0].serialNumber, "UNIT-7");
  EXPECT_EQ(list[1].serialNumber, "UNIT-7-2");
  EXPECT_EQ(list[0].vendorId, data.vendorId);
  EXPECT_EQ(list[0].productId, 41);

  auto opened = client.Open(list[0]);
  ASSERT_EQ(opened.status, platform::HidOpenStatus::Ok);
  HidDevice& h = *opened.device;
  ASSERT_TRUE(Transfer(h, {'k'}));
  ASSERT_EQ(Messages(h, 3000, 1), std::vector<std::string>{"+"});
  // Address low byte first: 0x0080 is 128, the start of block 1.
  std::vector<std::uint8_t> block{'#', 0x80, 0x00};  // block 1 of a 32 KiB device
  for (int i = 0; i < 128; ++i) block.push_back(static_cast<std::uint8_t>(i * 3));
  ASSERT_TRUE(Transfer(h, block));
  ASSERT_EQ(Messages(h, 3000, 1), std::vector<std::string>{"+"});

  // Exit status 0 needs a regular end after SIGTERM; death by the signal would give 128 + 15 =
  // 143. The dump is read only after that.
  ASSERT_EQ(child.Stop(5000), 0);
  std::ifstream f(dump, std::ios::binary);
  const std::vector<std::uint8_t> flash{std::istreambuf_iterator<char>(f), {}};
  ASSERT_GE(flash.size(), 256u);
  EXPECT_TRUE(std::equal(block.begin() + 3, block.end(), flash.begin() + 128));
  // Block 0 was not written and must still be erased.
  EXPECT_TRUE(std::all_of(flash.begin(), flash.begin() + 128, [](auto v) { return v == 0xFF; }));
  EXPECT_TRUE(fs::exists(dump + ".2"));
  EXPECT_FALSE(fs::exists(path)) << "the socket is removed at the end";
}

}  // namespace
}  // namespace isp::devsim::test
