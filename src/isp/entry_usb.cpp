#include "isp/entry_usb.hpp"

#include <charconv>

namespace isp::isp_proto {

namespace {

constexpr std::uint16_t kBootCommandCodes[] = {41, 105, 141, 142, 165, 262, 131, 144, 154, 191};
constexpr std::size_t kFinishLength = 16;
constexpr std::size_t kReadyLength = 9;

bool ModuleFamily(std::uint16_t code) {
  switch (code) {
    case 41:
    case 105:
    case 141:
    case 142:
    case 165:
    case 262:
      return true;
    default:
      return false;
  }
}

// "0x" and an even number of hexadecimal digits.
ByteStr HexBytes(const std::string& text, const std::string& key) {
  const ProductDataError bad("product data: key '" + key +
                             "': expected \"0x\" and an even number of hexadecimal digits");
  if (text.size() < 4 || text.compare(0, 2, "0x") != 0 || text.size() % 2 != 0 ||
      (text.size() - 2) / 2 > ByteStr::kCapacity)
    throw bad;
  ByteStr out;
  for (std::size_t i = 2; i < text.size(); i += 2) {
    unsigned v = 0;
    auto r = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
    if (r.ec != std::errc() || r.ptr != text.data() + i + 2) throw bad;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace

UsbEntryCodes UsbEntryCodes::Load(const ProductData& pd) {
  UsbEntryCodes c;
  for (std::uint16_t code : kBootCommandCodes) {
    const std::string key = "usb.boot_commands." + std::to_string(code);
    c.bootCommands[code] = HexBytes(pd.String(key), key);
  }
  c.wakeCommand = HexBytes(pd.String("usb.wake_command"), "usb.wake_command");
  const std::string finish = pd.String("usb.finish_command");
  if (finish.size() != kFinishLength)
    throw ProductDataError("product data: key 'usb.finish_command': expected 16 characters");
  c.finishCommand = ByteStr(finish);
  c.readyTexts = pd.StringList("entry.ready_texts");
  for (const std::string& t : c.readyTexts)
    if (t.size() != kReadyLength)
      throw ProductDataError("product data: key 'entry.ready_texts': expected 9 characters each");
  return c;
}

UsbEntry::UsbEntry(UsbEntryLinks links, UsbEntryCodes codes)
    : ex_(links.ex),
      usb_(links.usb),
      ctx_(links.ctx),
      boot_(links.boot),
      status_(links.status),
      codes_(std::move(codes)) {}

void UsbEntry::Run() {
  const std::uint16_t code = ctx_.deviceCode;
  if (code == 39 || code == 100) {
    Communicator();
  } else if (ModuleFamily(code)) {
    ModulePasses(code);
  } else if (codes_.bootCommands.count(code) != 0) {
    EthernetModule(code);
  } else {
    Stop();
  }
}

bool UsbEntry::Query(int tries) {
  IdentAnswer answer;
  return boot_.IspReadyQuery(answer, 0, 1, tries);
}

void UsbEntry::SendBootCommand(std::uint16_t code) {
  // From the boot command on the device may leave the bus at any moment:
  // its departure is awaited and does not stop the update.
  usb_.AwaitRearrival = true;
  ex_.SendCommand(codes_.bootCommands.at(code), 0);
  std::string last;
  ex_.AwaitAnswer(kBootAnswerMs, [&](std::uint8_t b) {
    last.push_back(static_cast<char>(b));
    if (last.size() > kReadyLength) last.erase(0, last.size() - kReadyLength);
    for (const std::string& t : codes_.readyTexts)
      if (last == t) return true;
    return false;
  });
}

bool UsbEntry::AwaitRearrival() {
  usb_.ReleaseSelection();
  usb_.AwaitRearrival = true;
  ex_.WaitMs(kSettleMs, false);
  ex_.BeginAnswerWait(kRearrivalMs);
  for (;;) {
    if (!usb_.AwaitRearrival && usb_.DeviceSelected()) return true;
    if (ex_.AnswerWaitOver()) break;
    ex_.PollStep();
  }
  usb_.AwaitRearrival = false;
  Stop();
  return false;
}

// The USB modules: the query, else the boot command and the restart on the
// bus, three times over. Boot framing stays as the update set it.
void UsbEntry::ModulePasses(std::uint16_t code) {
  for (int pass = 0; pass < kPasses; ++pass) {
    if (Query(1)) {
      Ok();
      return;
    }
    if (ex_.StopFlag()) return;
    SendBootCommand(code);
    if (ex_.StopFlag() || !AwaitRearrival()) return;
    ex_.WaitMs(kSettleMs, false);
    if (ex_.StopFlag()) return;
  }
  Stop();
}

// The communicators behind a USB module: their boot loader speaks in boot
// frames through the module's relay; a wake command without framing comes
// before every query.
void UsbEntry::Communicator() {
  usb_.UsbBootFraming = true;
  for (int q = 0; q < kCommunicatorQueries; ++q) {
    const std::uint32_t start = ex_.TickCount();
    ex_.SetCountdown(kCommunicatorCountdownMs);
    usb_.UsbBootFraming = false;
    ex_.SendCommand(codes_.wakeCommand, 0);
    usb_.UsbBootFraming = true;
    ex_.WaitMs(kWakeDrainMs, true);
    if (ex_.StopFlag()) return;
    if (Query(1)) {
      Ok();
      return;
    }
    if (ex_.StopFlag()) return;
    if (q + 1 == kCommunicatorQueries) break;
    // The rest of the three seconds, reading late answers away.
    const std::uint32_t spent = ex_.TickCount() - start;
    if (spent < kQueryGapMs) ex_.WaitMs(kQueryGapMs - spent, true);
    if (ex_.StopFlag()) return;
  }
  status_.VTstatus("not found", 9, 0);
  Stop();
}

// Modules 131, 144, 154 and 191: the boot command to the running firmware
// (unframed), the restart on the bus, then the boot loader in boot frames.
void UsbEntry::EthernetModule(std::uint16_t code) {
  usb_.UsbBootFraming = false;
  SendBootCommand(code);
  if (ex_.StopFlag() || !AwaitRearrival()) return;
  ex_.WaitMs(kSettleMs, false);
  if (ex_.StopFlag()) return;
  usb_.UsbBootFraming = true;
  if (!Query(3)) {
    if (!ex_.StopFlag()) Stop();
    return;
  }
  ex_.SendCommand(codes_.finishCommand, 0);
  ex_.AwaitAnswer(kBootAnswerMs, [](std::uint8_t) { return false; });
  if (ex_.StopFlag()) return;
  Ok();
}

}  // namespace isp::isp_proto
