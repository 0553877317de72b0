/*
 * Builds the list of port choices and carries the traffic of the one open serial line. VTinit
 * comes first: it fills choices_ and portNames_ under a shared index, with "none" at 0. CheckAvail
 * then probes the ports, a click passes through CheckChoice to PortClick, which sets
 * selectedPort_, and RSinit opens that port. From there portHandle_ decides what the I/O methods
 * do: without it reads fail, writes are dropped and waits pass on the clock. Processing messages
 * can call back into this object, so the handle is tested again afterwards.
 */
#include "components/serial_port.hpp"

#include <algorithm>

namespace isp::components {

namespace {

// Longest single wait inside RSclear, so that messages keep being processed.
constexpr std::uint32_t kClearStepMs = 10;
// Settle: three rounds of message processing and a short sleep.
constexpr int kSettleRounds = 3;
constexpr std::uint32_t kSettleSleepMs = 8;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// A name split into the text before its trailing decimal number and the number.
struct NumberedName {
  std::string_view prefix;
  std::string_view digits;  // empty when the name does not end in a digit
};

// "COM10" gives "COM" and "10"; a name made only of digits gives an empty prefix. Both parts are
// views into the argument, which must outlive the result.
NumberedName SplitTrailingNumber(std::string_view name) {
  std::size_t i = name.size();
  while (i > 0 && IsDigit(name[i - 1])) --i;
  return {name.substr(0, i), name.substr(i)};
}

// Compares two decimal digit strings by value, whatever their length.
bool NumberGreater(std::string_view a, std::string_view b) {
  // Drops leading zeros but keeps the last digit, so "000" becomes "0". After that the longer
  // string is the larger number, and equal lengths compare digit by digit: "007" against "10" is 1
  // digit against 2. No conversion to an integer means no overflow on long numbers.
  auto strip = [](std::string_view s) {
    std::size_t z = 0;
    while (z + 1 < s.size() && s[z] == '0') ++z;
    return s.substr(z);
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() > b.size();
  return a > b;
}

const char* ParityLetter(platform::SerialParity p) {
  switch (p) {
    case platform::SerialParity::Even:
      return "E";
    case platform::SerialParity::Odd:
      return "O";
    default:
      return "N";
  }
}

// Letters other than E and O, in either case, mean no parity.
platform::SerialParity ParityOf(char letter) {
  switch (letter) {
    case 'E':
    case 'e':
      return platform::SerialParity::Even;
    case 'O':
    case 'o':
      return platform::SerialParity::Odd;
    default:
      return platform::SerialParity::None;
  }
}

std::string OpenFailureMessage(const std::string& name, const platform::SerialOpenResult& r) {
  using platform::SerialOpenStatus;
  std::string detail = r.error.empty() ? std::string() : " (" + r.error + ")";
  switch (r.status) {
    case SerialOpenStatus::NotFound:
      return LimitText(name + ": no such port" + detail);
    case SerialOpenStatus::InUse:
      return LimitText(name + " is in use by another program");
    case SerialOpenStatus::PermissionDenied:
      return PermissionMessage(name, r.path, r.group);
    default:
      return LimitText(name + ": cannot open the port" + detail);
  }
}

}  // namespace

// COM1 and COM01 have equal numbers, so neither order counts as wrong and the sort leaves such a
// pair as it found it.
bool PortNamesOutOfOrder(std::string_view a, std::string_view b) {
  NumberedName na = SplitTrailingNumber(a);
  NumberedName nb = SplitTrailingNumber(b);
  if (!na.digits.empty() && !nb.digits.empty() && na.prefix == nb.prefix)
    return NumberGreater(na.digits, nb.digits);
  return a > b;  // byte-wise (char_traits<char> compares as unsigned char)
}

void SortPortNames(std::vector<std::string>& names) {
  const std::size_t n = names.size();
  // The number of passes is bounded by n - 1, so the sort ends even where the rule runs in a
  // circle: COM2 is before COM10 by number, COM10 before COM1A and COM1A before COM2 by bytes.
  for (std::size_t pass = 1; pass < n; ++pass) {
    bool swapped = false;
    for (std::size_t j = 0; j + pass < n; ++j) {
      if (PortNamesOutOfOrder(names[j], names[j + 1])) {
        std::swap(names[j], names[j + 1]);
        swapped = true;
      }
    }
    if (!swapped) break;
  }
}

std::vector<std::string> AcceleratorCaptions(const std::vector<std::string>& names,
                                             bool accelerators) {
  static constexpr std::string_view kDigitOrder = "1234567890";
  std::array<bool, 10> used{};
  std::vector<std::string> captions;
  captions.reserve(names.size());
  for (const std::string& name : names) {
    std::string caption = name;
    if (accelerators) {
      // Each digit serves one caption only. COM1, COM10 and COM11 become COM&1, COM1&0 and plain
      // COM11, because 1 is taken by the first name and 0 by the second.
      for (std::size_t d = 0; d < kDigitOrder.size(); ++d) {
        if (used[d]) continue;
        std::size_t pos = name.find(kDigitOrder[d]);
        if (pos == std::string::npos) continue;
        caption.insert(pos, "&");
        used[d] = true;
        break;
      }
    }
    captions.push_back(std::move(caption));
  }
  return captions;
}

std::string PermissionMessage(const std::string& port, const std::string& path,
                              const std::string& group) {
  std::string where = path.empty() ? port : path;
  // Joining the group root is never suggested; that case and an unknown group fall through to the
  // advice to ask the administrator.
  if (!group.empty() && group != "root")
    return LimitText("No permission to open " + port + ": add your user to the group \"" + group +
                     "\" that owns " + where + " (sudo usermod -aG " + group +
                     " $USER), then log in again.");
  return LimitText("No permission to open " + port +
                   ": ask the administrator for read and write access to " + where + ".");
}

TVTRS::TVTRS(platform::SerialBackend& backend, platform::Clock& clock, platform::UiPort& ui)
    : backend_(backend), clock_(clock), ui_(ui) {}

// Closing an open port here still writes a trace event, so the trace has to be alive at this
// point.
TVTRS::~TVTRS() {
  RSdone();
}

// --- the port list ----------------------------------------------------------

std::vector<std::string> TVTRS::EnumeratePorts() {
  std::vector<std::string> names = backend_.ListPorts();
  for (auto& n : names) n = LimitText(n);
  SortPortNames(names);
  // The cut comes after sorting, so the names dropped are those at the end of the list. The extra
  // choice is added last and unsorted; in a full list it takes the place of the last port, which
  // keeps the count within kMaxPorts.
  if (names.size() > static_cast<std::size_t>(kMaxPorts)) names.resize(kMaxPorts);
  if (!extraChoice_.empty()) {
    if (names.size() == static_cast<std::size_t>(kMaxPorts))
      names.back() = extraChoice_;
    else
      names.push_back(extraChoice_);
  }
  return names;
}

void TVTRS::VTinit(int left, int top, bool accelerators, int rowHeight) {
  if (left == 0 && top == 0 && rowHeight == 0) {
    width_ = 98;
    height_ = 124;
    left = 8;
    top = 8;
    rowHeight = 17;
  }
  rowHeight_ = rowHeight;

  RSdone();

  std::vector<std::string> names = EnumeratePorts();
  choices_.clear();
  selectedPort_.clear();
  caption_.clear();
  vertScrollMargin_ = 8;
  liveTracking_ = true;

  portCount_ = static_cast<std::int32_t>(names.size());
  std::vector<std::string> captions = AcceleratorCaptions(names, accelerators);
  // Slot 0 stays empty for "none", so portNames_[i] belongs to choices_[i].
  portNames_.assign(1, std::string());
  portNames_.insert(portNames_.end(), names.begin(), names.end());

  for (std::int32_t i = 0; i <= portCount_; ++i) {
    PortChoice c;
    c.left = left;
    // Rows are one unit further apart than their height: with the defaults, choice 2 sits at (17 +
    // 1) * 2 + 8 = 44.
    c.top = (rowHeight + 1) * i + top;
    c.width = 64;
    c.height = rowHeight;
    if (i == 0)
      c.caption = accelerators ? "&none" : "non&e";
    else
      c.caption = captions[static_cast<std::size_t>(i - 1)];
    choices_.push_back(std::move(c));
  }
  choices_[0].checked = true;
  // The handler is captured here, so an OnClick assigned later has no effect until the next
  // VTinit.
  userOnClick_ = OnClick;
}

bool TVTRS::PortExists(const std::string& name) {
  return backend_.PortExists(name);
}

void TVTRS::CheckAvail(bool noScan) {
  if (choices_.empty()) return;  // no list built yet
  choices_[0].enabled = true;
  for (std::int32_t i = 1; i <= portCount_; ++i) {
    const auto at = static_cast<std::size_t>(i);
    const std::string name = portNames_[at];
    // The extra choice is enabled without a probe, whatever noScan says.
    if (noScan || (!extraChoice_.empty() && name == extraChoice_)) {
      choices_[at].enabled = true;
      choices_[at].hint.clear();
      continue;
    }
    RSdone();
    // The probe opens at divisor 1, no parity. RSopen does not set openPortName_, so RSinit cannot
    // mistake a probed line for one that is ready to use.
    bool ok = RSopen(name, 1, 'N');
    choices_[at].enabled = ok;
    choices_[at].hint = ok ? std::string() : lastOpenMessage_;
    Settle();
    RSdone();
    Settle();
  }
  if (!noScan) {
    RSdone();
    Settle();
  }
}

void TVTRS::VTdisable() {
  for (auto& c : choices_) c.enabled = false;
}

void TVTRS::ClickChoice(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= choices_.size()) return;
  if (!choices_[static_cast<std::size_t>(index)].enabled) return;
  CheckChoice(index);
}

// Unlike ClickChoice this also accepts a disabled choice. An index out of range changes nothing
// and runs no handler.
void TVTRS::CheckChoice(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= choices_.size()) return;
  for (std::size_t j = 0; j < choices_.size(); ++j)
    choices_[j].checked = j == static_cast<std::size_t>(index);
  PortClick();
}

void TVTRS::ResetChoice() {
  CheckChoice(0);
  // Needed besides CheckChoice, which returns early while the list is empty and otherwise runs the
  // user's handler, which may have set a selection.
  selectedPort_.clear();
}

int TVTRS::CheckedIndex() const {
  for (std::size_t j = 0; j < choices_.size(); ++j)
    if (choices_[j].checked) return static_cast<int>(j);
  return 0;
}

void TVTRS::PortClick() {
  // With choice 0 checked the loop finds nothing and the selection stays empty. The handler runs
  // last, so it already sees the new SelectedPort.
  selectedPort_.clear();
  for (std::int32_t i = 1; i <= portCount_; ++i)
    if (choices_[static_cast<std::size_t>(i)].checked)
      selectedPort_ = portNames_[static_cast<std::size_t>(i)];
  if (userOnClick_) userOnClick_();
}

void TVTRS::Settle() {
  for (int i = 0; i < kSettleRounds; ++i) {
    ui_.ProcessMessages();
    clock_.SleepMs(kSettleSleepMs);
  }
  // Handles what arrived during the last sleep; the whole call sleeps 3 * 8 = 24 ms.
  ui_.ProcessMessages();
}

// --- I/O --------------------------------------------------------------------

void TVTRS::RSdone() {
  // The event has to come before the reset, while the handle and the name are still there.
  if (trace_ && portHandle_) trace_->Event("port", "closed " + openPortName_);
  portHandle_.reset();
  openPortName_.clear();
  openDivisor_ = 0;
  openParity_ = '\0';
}

// Opens and configures a line, keeping it in portHandle_ only when both succeed. The old port is
// closed first in any case, so a failure leaves no port open, with the reason in lastOpenMessage_.
// The caller records name, divisor and parity.
bool TVTRS::RSopen(const std::string& name, std::uint16_t speedDivisor, char parity) {
  RSdone();
  lastOpenStatus_ = platform::SerialOpenStatus::Ok;
  lastOpenMessage_.clear();

  // Divisor 0, or one above 115200, gives no speed at all.
  if (speedDivisor == 0 || kBaseSpeed / speedDivisor == 0) {
    lastOpenStatus_ = platform::SerialOpenStatus::Failed;
    lastOpenMessage_ =
        LimitText(name + ": no line speed for divisor " + std::to_string(speedDivisor));
    return false;
  }

  platform::SerialOpenResult r = backend_.Open(name);
  if (r.status != platform::SerialOpenStatus::Ok || !r.line) {
    lastOpenStatus_ = r.line ? platform::SerialOpenStatus::Failed : r.status;
    lastOpenMessage_ = OpenFailureMessage(name, r);
    if (trace_) trace_->Event("port", "open " + name + " failed: " + lastOpenMessage_);
    if (r.status == platform::SerialOpenStatus::PermissionDenied && OnStatusMessage)
      OnStatusMessage(lastOpenMessage_);
    return false;
  }

  // Integer division: divisor 12 gives 9600 bit/s, divisor 7 gives 16457.
  platform::SerialLineSettings settings{kBaseSpeed / speedDivisor, ParityOf(parity)};
  if (!r.line->Configure(settings)) {
    lastOpenStatus_ = platform::SerialOpenStatus::Failed;
    lastOpenMessage_ =
        LimitText(name + ": the driver refused " + std::to_string(settings.baud) + " bit/s");
    if (trace_) trace_->Event("port", "open " + name + " failed: " + lastOpenMessage_);
    return false;  // the line closes here
  }
  if (trace_)
    trace_->Event("port", "open " + name + " " + std::to_string(settings.baud) + " bit/s 8" +
                              ParityLetter(settings.parity) + "1");
  // Both lines start low and RSinit raises them afterwards, which makes the pulse on a reopen; a
  // probe leaves them low.
  r.line->SetDtr(false);
  r.line->SetRts(false);
  lastLatency_ = r.line->Latency();
  portHandle_ = std::move(r.line);
  return true;
}

bool TVTRS::RSinit(std::uint16_t speedDivisor, char parity) {
  // Bytes queued but never flushed are discarded, even when the open port is kept.
  txCount_ = 0;
  if (selectedPort_.empty()) return false;

  // Parity is compared as a character, so 'n' after 'N' counts as a change and reopens the port.
  if (portHandle_ && selectedPort_ == openPortName_ && speedDivisor == openDivisor_ &&
      parity == openParity_) {
    std::uint8_t b = 0;
    do {
      ui_.ProcessMessages();
    } while (RSread(b));
    // A handler run by ProcessMessages may have closed the port, hence the second test of the
    // handle.
    if (portHandle_ && !portHandle_->Gone()) return true;
    // The device went away while open (adapter unplugged): reopen, which
    // fails until it is back.
  }

  if (!RSopen(selectedPort_, speedDivisor, parity)) return false;
  // These are set only after RSopen, because its call to RSdone clears them.
  openPortName_ = selectedPort_;
  openDivisor_ = speedDivisor;
  openParity_ = parity;
  portHandle_->SetDtr(true);
  portHandle_->SetRts(true);
  if (trace_) trace_->Event("line", "DTR on, RTS on");
  return true;
}

bool TVTRS::RSread(std::uint8_t& out) {
  if (!portHandle_) return false;
  if (!portHandle_->ReadByte(out)) return false;
  if (trace_) trace_->Received(out);
  return true;
}

void TVTRS::RSadd(std::span<const std::uint8_t> bytes) {
  if (!portHandle_ || bytes.empty()) return;
  for (std::uint8_t b : bytes) {
    // The flush happens before the store, so the index stays below 1024. Adding 1030 bytes to an
    // empty buffer writes 1024 at once and leaves 6 queued; exactly 1024 bytes stay queued until
    // the next RSadd or RSflush.
    if (txCount_ >= kTxBufferSize) RSflush();
    txBuffer_[txCount_++] = b;
  }
}

void TVTRS::RSflush() {
  if (!portHandle_ || txCount_ == 0) return;
  // Write errors are not reported; a gone line drops the bytes.
  const std::span<const std::uint8_t> out(txBuffer_.data(), txCount_);
  if (trace_) trace_->Sent(out);
  (void)portHandle_->Write(out);
  txCount_ = 0;
}

void TVTRS::RSwrite(std::span<const std::uint8_t> bytes) {
  RSadd(bytes);
  RSflush();
}

std::uint16_t TVTRS::RSclear(std::uint16_t ms) {
  if (trace_ && portHandle_) trace_->Event("wait", "discard input " + std::to_string(ms) + " ms");
  // Counted on the full clock, so a late wake-up near 65535 ms cannot wrap
  // the elapsed time back to zero and start the wait over.
  const std::uint64_t start = clock_.NowMs();
  for (;;) {
    std::uint8_t b = 0;
    bool got = RSread(b);
    if (!got) ui_.ProcessMessages();
    std::uint64_t elapsed = clock_.NowMs() - start;
    if (elapsed >= ms) return static_cast<std::uint16_t>(std::min<std::uint64_t>(elapsed, 0xFFFF));
    if (!got)
      RSwaitInput(std::min<std::uint32_t>(static_cast<std::uint32_t>(ms - elapsed), kClearStepMs));
  }
}

bool TVTRS::RSwaitInput(std::uint32_t ms) {
  const std::uint64_t before = clock_.NowMs();
  if (portHandle_ && portHandle_->WaitReadable(ms)) return true;
  // A line that returned at once (an in-memory port), or no open port: the
  // rest of the wait passes on the clock.
  std::uint64_t waited = clock_.NowMs() - before;
  // If the line gave up after 3 of 10 ms, the other 7 are slept here. Input that arrives during
  // this sleep is not reported; the next RSread finds it.
  if (waited < ms) clock_.SleepMs(static_cast<std::uint32_t>(ms - waited));
  return false;
}

// With no port open the full time is slept, and wakeFd cannot end it early.
bool TVTRS::RSwaitEvents(std::uint32_t ms, std::uint32_t linkBytes, int wakeFd) {
  if (portHandle_) return portHandle_->WaitEvents(ms, linkBytes, wakeFd);
  clock_.SleepMs(ms);
  return false;
}

int TVTRS::RSfd() const {
  return portHandle_ ? portHandle_->Fd() : -1;
}

bool TVTRS::RSgetCTS() {
  return portHandle_ && portHandle_->GetCts();
}

// This and the three methods below do nothing on a closed port, not even a trace event.
void TVTRS::RSsetDTR() {
  if (!portHandle_) return;
  if (trace_) trace_->Event("line", "DTR on");
  portHandle_->SetDtr(true);
}

void TVTRS::RSclrDTR() {
  if (!portHandle_) return;
  if (trace_) trace_->Event("line", "DTR off");
  portHandle_->SetDtr(false);
}

void TVTRS::RSsetRTS() {
  if (!portHandle_) return;
  if (trace_) trace_->Event("line", "RTS on");
  portHandle_->SetRts(true);
}

void TVTRS::RSclrRTS() {
  if (!portHandle_) return;
  if (trace_) trace_->Event("line", "RTS off");
  portHandle_->SetRts(false);
}

std::string LatencyAdvice(const platform::LatencyFacts& facts, std::size_t imageBlocks) {
  if (!facts.timerMs) return {};
  // A timer that was lowered far enough is reported first; one that was already low gives no
  // message.
  if (facts.timerWasMs && *facts.timerMs <= platform::kGoodLatencyTimerMs)
    return "The adapter's latency timer was lowered from " + std::to_string(*facts.timerWasMs) +
           " to " + std::to_string(*facts.timerMs) + " ms.";
  if (*facts.timerMs <= platform::kGoodLatencyTimerMs) return {};
  const int extraMs = *facts.timerMs - platform::kGoodLatencyTimerMs;
  // Two waits per block, with 500 added to round to the nearest second: 512 blocks at 15 ms extra
  // give (15360 + 500) / 1000 = 15 s.
  const std::size_t savedS = (2 * imageBlocks * static_cast<std::size_t>(extraMs) + 500) / 1000;
  return "The adapter's latency timer is " + std::to_string(*facts.timerMs) +
         " ms: at 1 ms this image would take about " + std::to_string(savedS) +
         " s less. Install the udev rule 60-isp-usb-serial-latency.rules that comes with the "
         "tool, or run: echo 1 | sudo tee " +
         facts.timerPath;
}

}  // namespace isp::components
