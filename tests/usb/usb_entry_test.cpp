/*
 * Runs the USB entry into the boot loader against a simulated device. Plug attaches a fake device
 * and hooks its writes; once a transfer is complete, Heard records it and queues the device's
 * reaction as a timed event, and Tick fires due events while messages are processed. Tests adjust
 * the Model before calling entry.Run, because the whole dialogue happens inside that call on the
 * virtual clock. Afterwards they judge the stop flags, the status word and the recorded transfers
 * with their times.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "../support/link_stack.hpp"
#include "common/product_data.hpp"
#include "firmware/images.hpp"
#include "isp/boot_loader.hpp"
#include "isp/entry_usb.hpp"
#include "platform/resources.hpp"
#include "usb_fixture.hpp"

namespace isp::isp_proto::test {
namespace {

using link::test::Bytes;
using link::test::ChunkedAnswer;
using link::test::FakeHid;
using link::test::kVendor;
using link::test::TransferData;

// The "W" identification answer: version, one-byte code, byte sum.
Bytes IdentW(std::uint8_t code) {
  Bytes a{'W', '1', '.', '2', '3', code};
  // The sum wraps at 256: for code 41 the bytes 57 31 2E 32 33 29 add up to 0x144, so the answer
  // ends in 0x44.
  std::uint8_t sum = 0;
  for (std::uint8_t b : a) sum = static_cast<std::uint8_t>(sum + b);
  a.push_back(sum);
  return a;
}

Bytes ToBytes(const ByteStr& s) {
  return Bytes(s.begin(), s.end());
}

class UsbEntryTest : public link::test::UsbFixture {
 protected:
  // A USB device: its running firmware takes the boot command, leaves the
  // bus and comes back after `reappearMs` in its boot loader, which answers
  // the identification query (framed when `framedBoot`). `bootLoaderFrom`
  // is the number of restarts before the boot loader answers at all.
  struct Model {
    bool inBoot = false;
    bool framedBoot = false;
    // Counted when the boot command is heard, before the device has left the bus.
    int restarts = 0;
    int restartsBeforeAnswer = 1;
    bool comesBack = true;
    std::uint32_t reappearMs = 2000;
    int answerOnQuery = 1;  // communicators: the n-th query is answered
    int queries = 0;
    // Grows in step with transferTimes: the same index gives a transfer and the time it was heard.
    std::vector<Bytes> transfers;
    std::vector<std::uint64_t> transferTimes;
  };

  // The device code and the USB product id are separate arguments because they can differ: code 39
  // is plugged with product id 41.
  void Plug(std::uint16_t code, std::uint16_t pid) {
    ctx.deviceCode = code;
    images.DeviceCode = code;
    Watch(hid.Add(kVendor, pid, "USB module", "77"));
    usbHid.RebuildList();
    ASSERT_TRUE(usbHid.SelectListed(0));
    onMessages = [this] { Tick(); };
    status.VTadd("Starting ISP mode");
  }

  // Has to be called again for each replugged device, since Replug makes a new FakeHid without a
  // write hook.
  void Watch(std::shared_ptr<FakeHid> d) {
    device = d;
    d->onWrite = [this](const Bytes& report) {
      chunks.push_back(report);
      // Bit 7 of the chunk number marks the last report; until it comes, the reports are only
      // collected.
      if ((report[1] & 0x80) == 0) return;
      Heard(TransferData(chunks));
      chunks.clear();
    };
  }

  void Heard(const Bytes& data) {
    model.transfers.push_back(data);
    model.transferTimes.push_back(clock.NowMs());
    const auto& boot = codes.bootCommands;
    // The boot command gets no answer. The device drops off the bus after 30 ms and, if it comes
    // back at all, does so reappearMs after the command as a new device in its boot loader.
    if (boot.count(ctx.deviceCode) != 0 && data == ToBytes(boot.at(ctx.deviceCode))) {
      ++model.restarts;
      events.push_back({clock.NowMs() + 30, [this] { device->attached = false; }});
      if (model.comesBack)
        events.push_back({clock.NowMs() + model.reappearMs, [this] {
                            model.inBoot = true;
                            Watch(hid.Replug(device));
                          }});
      return;
    }
    // A bare command is the payload alone; a boot frame is longer.
    const bool framed = data.size() > 2;
    // The query letter is searched in the whole transfer because its position differs between a
    // bare command and a frame.
    const bool query = std::find(data.begin(), data.end(), 'Y') != data.end();
    if (!query) return;
    ++model.queries;
    // Codes 39 and 100 never restart here: they answer from the n-th query on, if it begins with
    // 0xE1. Other codes answer only in the boot loader, after enough restarts, and to a framed
    // query if framedBoot is set.
    const bool ready = ctx.deviceCode == 39 || ctx.deviceCode == 100
                           ? data[0] == 0xE1 && model.queries >= model.answerOnQuery
                           : model.inBoot && model.restarts >= model.restartsBeforeAnswer &&
                                 (!model.framedBoot || framed);
    if (!ready) return;
    // The event keeps the device that heard the query, so a replug in the meantime can't send the
    // answer to the new one.
    auto d = device;
    const Bytes answer = IdentW(static_cast<std::uint8_t>(ctx.deviceCode));
    events.push_back({clock.NowMs() + 20, [d, answer] {
                        for (const Bytes& r : ChunkedAnswer(answer)) d->input.push_back(r);
                      }});
  }

  void Tick() {
    for (std::size_t i = 0; i < events.size();) {
      if (events[i].first > clock.NowMs()) {
        ++i;
        continue;
      }
      // The function is copied out and its entry erased before the call, so it may queue new
      // events without invalidating anything in use. The index stays put because the next entry
      // has moved into this place.
      auto f = events[i].second;
      events.erase(events.begin() + static_cast<std::ptrdiff_t>(i));
      f();
    }
  }

  int BootCommandsSent() const {
    const Bytes cmd = ToBytes(codes.bootCommands.at(ctx.deviceCode));
    return static_cast<int>(std::count(model.transfers.begin(), model.transfers.end(), cmd));
  }

  // Declaration order matters: codes and images are built from pd, boot refers to images, and
  // entry refers to boot.
  ProductData pd = ProductData::Embedded();
  UsbEntryCodes codes = UsbEntryCodes::Load(pd);
  testsupport::NullFirmwareView view;
  platform::ResourceStore resources;
  firmware::FirmwareImages images{pd, ui, view, resources, firmware::FirmwareConfig{}};
  BootLoader boot{BootLinks{ex, scrambler, ctx, usb}, images, status, ui,
                  BootLoaderCodes::Load(pd)};
  UsbEntry entry{UsbEntryLinks{ex, usbHid, ctx, boot, status}, codes};

  Model model;
  std::shared_ptr<FakeHid> device;
  std::vector<Bytes> chunks;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> events;
};

TEST_F(UsbEntryTest, ChunkedModuleRestartsIntoItsBootLoaderAndIsFoundAgainByName) {
  Plug(41, 41);
  const std::string name = usbHid.SelectedHidName();
  entry.Run();
  EXPECT_FALSE(ex.StopFlag());
  EXPECT_EQ(status.StatusWord(), "ok");
  EXPECT_EQ(BootCommandsSent(), 1);
  // The boot loader's device, selected again under the same name.
  EXPECT_TRUE(usbHid.DeviceSelected());
  EXPECT_FALSE(usbHid.AwaitRearrival);
  EXPECT_EQ(usbHid.SelectedHidName(), name);
  EXPECT_TRUE(device->attached);
  EXPECT_FALSE(device->written.empty());
  // The restart was not mistaken for an unplugged device.
  EXPECT_FALSE(ex.UserStopped());
  // The query came after the 500 ms pauses around the return.
  ASSERT_GE(model.transferTimes.size(), 3u);
  // Transfer 0 is the query the running firmware ignores, 1 the boot command and 2 the first query
  // after the return, which can't come before the 2000 ms of reappearMs.
  const std::size_t boot = 1;
  EXPECT_GE(model.transferTimes[boot + 1] - model.transferTimes[boot], 2000u);
}

TEST_F(UsbEntryTest, ThreePassesThenStop) {
  Plug(142, 142);
  // More restarts than the entry will try, so the boot loader stays silent on every pass.
  model.restartsBeforeAnswer = 99;
  entry.Run();
  EXPECT_TRUE(ex.StopFlag());
  EXPECT_FALSE(ex.UserStopped());
  EXPECT_EQ(BootCommandsSent(), 3);
}

TEST_F(UsbEntryTest, ADeviceThatDoesNotComeBackStopsAfter14500ms) {
  Plug(165, 165);
  model.comesBack = false;
  const std::uint64_t start = clock.NowMs();
  entry.Run();
  EXPECT_TRUE(ex.StopFlag());
  EXPECT_FALSE(usbHid.AwaitRearrival);
  EXPECT_EQ(BootCommandsSent(), 1);
  const std::uint64_t took = clock.NowMs() - start;
  // Query (600 ms), boot answer (400 ms), 500 ms pause, 14.5 s wait.
  EXPECT_GE(took, 500u + 14500u);
  EXPECT_LE(took, 600u + 400u + 500u + 14500u + 400u);
}

TEST_F(UsbEntryTest, AnAnsweringBootLoaderNeedsNoBootCommand) {
  Plug(105, 105);
  model.inBoot = true;
  // Both settings are needed for the first query to be answered: with the default of one restart
  // the model would still wait for a boot command.
  model.restartsBeforeAnswer = 0;
  entry.Run();
  EXPECT_FALSE(ex.StopFlag());
  EXPECT_EQ(status.StatusWord(), "ok");
  EXPECT_EQ(BootCommandsSent(), 0);
}

TEST_F(UsbEntryTest, CommunicatorIsQueriedEveryThreeSecondsAfterAnUnframedWakeCommand) {
  Plug(39, 41);
  // The first query goes unanswered, so a second wake command and query must follow.
  model.answerOnQuery = 2;
  entry.Run();
  EXPECT_FALSE(ex.StopFlag());
  EXPECT_EQ(status.StatusWord(), "ok");
  EXPECT_TRUE(usbHid.UsbBootFraming);
  const Bytes wake = ToBytes(codes.wakeCommand);
  std::vector<std::uint64_t> wakes;
  for (std::size_t i = 0; i < model.transfers.size(); ++i)
    if (model.transfers[i] == wake) wakes.push_back(model.transferTimes[i]);
  ASSERT_EQ(wakes.size(), 2u);
  EXPECT_GE(wakes[1] - wakes[0], UsbEntry::kQueryGapMs);
  // The queries went in boot frames behind the relay marker.
  for (std::size_t i = 0; i < model.transfers.size(); ++i)
    if (model.transfers[i] != wake) {
      EXPECT_EQ(model.transfers[i][0], 0xE1);
    }
}

TEST_F(UsbEntryTest, CommunicatorNotFoundAfterThreeUnansweredQueries) {
  Plug(100, 105);
  model.answerOnQuery = 99;
  entry.Run();
  EXPECT_TRUE(ex.StopFlag());
  EXPECT_EQ(status.StatusWord(), "not found");
  EXPECT_EQ(model.queries, 3);
}

TEST_F(UsbEntryTest, ModuleWithFinishCommand) {
  Plug(131, 131);
  // The fixture's present hook reads this set, so it is filled before the list is rebuilt.
  present = {131};
  usbHid.RebuildList();
  model.framedBoot = true;
  entry.Run();
  EXPECT_FALSE(ex.StopFlag());
  EXPECT_EQ(status.StatusWord(), "ok");
  EXPECT_EQ(BootCommandsSent(), 1);
  EXPECT_TRUE(usbHid.UsbBootFraming);
  // The last transfer is the 16-character command, in a boot frame.
  ASSERT_FALSE(model.transfers.empty());
  link::Scrambler plain(0);
  EXPECT_EQ(model.transfers.back(),
            link::FrameLayer::EscapedFrameBytes(codes.finishCommand, plain));
}

TEST_F(UsbEntryTest, UnpluggingDuringTheEntryStopsAsTheUser) {
  Plug(41, 41);
  model.restartsBeforeAnswer = 99;
  // An absolute time on the virtual clock, inside the wait for the first query's answer. No boot
  // command has been sent by then, so the loss counts as an unplugged device and not as a restart.
  events.push_back({300, [this] { device->attached = false; }});
  entry.Run();
  EXPECT_TRUE(ex.StopFlag());
  EXPECT_TRUE(ex.UserStopped());
  EXPECT_LT(clock.NowMs(), 1000u);
}

}  // namespace
}  // namespace isp::isp_proto::test
