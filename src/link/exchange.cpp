#include "link/exchange.hpp"

#include <algorithm>
#include <limits>

namespace isp::link {

namespace {

constexpr std::uint8_t kFF = 0xFF;
// Relay markers of routes 1 and 2.
constexpr std::uint8_t kRelay1 = 0xE1;
constexpr std::uint8_t kRelay2 = 0xE2;

// a + b, held at the top of the 32-bit range instead of wrapping.
std::uint32_t SaturatingAdd(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b
             ? std::numeric_limits<std::uint32_t>::max()
             : a + b;
}

// Appends as much of bytes as still fits: the frame layer cuts overlong
// frames in the same way.
void AppendCut(ByteStr& out, std::span<const std::uint8_t> bytes) {
  out.Append(bytes.first(std::min(bytes.size(), ByteStr::kCapacity - out.size())));
}

}  // namespace

Exchange::Exchange(const LinkContext& ctx, FrameLayer& frames, SerialLink& port,
                   InputWaiter& waiter, Scrambler& scrambler, UsbInputBuffer& usb, UsbLink& usbLink,
                   platform::UiPort& ui, platform::Clock& clock)
    : ctx_(ctx),
      frames_(frames),
      port_(port),
      waiter_(waiter),
      scrambler_(scrambler),
      usb_(usb),
      usbLink_(usbLink),
      ui_(ui),
      clock_(clock),
      lastTick_(TickCount()) {}

// ------------------------------------------------------------------ sending

void Exchange::SendCommand(const ByteStr& payload, std::uint8_t route) {
  if (keepAliveTicks_ != 0) keepAliveTicks_ = 1;
  if (stageRoute_) {
    if (std::optional<std::uint8_t> stage = stageRoute_()) route = *stage;
  }
  if (trace_) {
    std::string text(ctx_.Usb() ? std::string_view("usb")
                                : FrameKindName(frames_.CurrentSendKind()));
    text += " route " + std::to_string(route) + ", " + std::to_string(payload.size()) + " bytes";
    if (!payload.empty()) text += ", command " + Trace::Hex(payload.span().first(1));
    trace_->Event("cmd", text);
  }
  if (ctx_.Usb()) {
    usb_.count = 0;
    if (usbLink_.DeviceSelected()) usbLink_.SendTransfer(payload);
    return;
  }
  SendSerial(payload, route);
}

void Exchange::SendSerial(const ByteStr& payload, std::uint8_t route) {
  switch (frames_.CurrentSendKind()) {
    case FrameKind::Addressed:
    case FrameKind::ByteSum:
    case FrameKind::STagged:
    case FrameKind::FfLed:
      frames_.SendFrame(payload, 0);
      return;
    case FrameKind::Crc32: {
      // A routed command reads 0xFF, 0xE1 or 0xE2, 0xFF, payload; the
      // answer then carries the route's marker.
      ByteStr framed;
      bool relayed = route == 1 || route == 2;
      if (relayed) framed.Append(ByteStr{kFF, route == 1 ? kRelay1 : kRelay2});
      framed.push_back(kFF);
      AppendCut(framed, payload.span());
      frames_.SendFrame(framed, 0);
      frames_.SetRouteMarker(relayed ? route : 0);
      return;
    }
    default:
      break;
  }
  // The escaped frame of the remaining serial devices. On route 1 the
  // frame travels as the payload of a relay command that begins with 0xE1
  // (unless the payload is one already) and is framed once more. The relay
  // passes its payload on to the second processor as a byte stream, so the
  // frame goes in the pieces it is built in (a new piece after 248 bytes):
  // a block whose zero bytes double it past what one relay command holds
  // arrives in two commands and is taken apart there as one frame.
  // Route 2 has no relay here.
  if (route == 1 && (payload.empty() || payload[0] != kRelay1)) {
    std::vector<ByteStr> relays;
    FrameLayer::BuildEscapedFrame(payload, scrambler_, [&](const ByteStr& piece) {
      ByteStr relay{kRelay1};
      relay.Append(piece);
      relays.push_back(relay);
    });
    // Each relay command is scrambled after the whole inner frame, as the
    // frame of one relay command always was.
    for (const ByteStr& relay : relays) SendSerial(relay, 0);
    return;
  }
  frames_.SendEscaped(payload, scrambler_);
}

void Exchange::SendFrame(const ByteStr& payload, std::uint16_t lastByteDelay) {
  frames_.SendFrame(payload, lastByteDelay);
}

void Exchange::DiscardInput(std::uint16_t ms) {
  port_.Clear(ms);
}

// ---------------------------------------------------------------- receiving

bool Exchange::ReadAnswerByte(std::uint8_t& out) {
  readSinceStep_ = true;
  return frames_.ReadAnswerByte(out);
}

// ------------------------------------------------------------------- timing

std::uint32_t Exchange::TickCount() const {
  return static_cast<std::uint32_t>(clock_.NowMs());
}

std::uint32_t Exchange::IdleBoundMs() const {
  std::uint32_t bound = std::min(kMaxBlockMs, ui_.PumpDueInMs());
  if (countdown_ != 0) {
    // The next level Countdown drops below, or the moment it runs out.
    std::uint32_t next = countdown_;
    for (std::uint32_t level : {kAnswerFloorMs, kEntryFloorMs})
      if (countdown_ >= level) next = std::min(next, countdown_ - level + 1);
    if (waitEnd_ && countdown_ > *waitEnd_) next = std::min(next, countdown_ - *waitEnd_);
    bound = std::min(bound, next);
  } else if (!wakeBy_) {
    // Nothing tells when this loop's time is up: step as finely as it did.
    bound = std::min(bound, kIdleWaitMs);
  }
  if (wakeBy_) {
    const auto left = static_cast<std::int32_t>(*wakeBy_ - TickCount());
    bound = std::min(bound, static_cast<std::uint32_t>(std::max(left, 0)));
  }
  return bound;
}

void Exchange::IdleWait() {
  const bool reading = readSinceStep_;
  readSinceStep_ = false;
  // Decoded answers or USB bytes are handed out at once.
  if (reading && (frames_.AnswerWaiting() || usb_.count > 0)) return;
  if (!waiter_.BlocksUntilInput() || ctx_.Usb()) {
    // An in-memory line (or none), or the USB link: the input comes from
    // message processing, so the loop steps kIdleWaitMs on the clock.
    if (!reading) {
      // Nobody reads the link in this loop, so its input cannot end the
      // pause: sleep, or a waiting byte would turn the loop into a spin.
      clock_.SleepMs(kIdleWaitMs);
    } else {
      waiter_.WaitInput(kIdleWaitMs);
    }
    return;
  }
  const std::uint32_t bound = IdleBoundMs();
  if (bound == 0) return;
  const int wakeFd = ui_.PumpWakeFd();
  if (reading) {
    waiter_.WaitEvents(bound, std::max<std::uint32_t>(expectBytes_, 1), wakeFd);
  } else if (ignoreInput_) {
    waiter_.WaitEvents(bound, 0, wakeFd);
  } else if (waiter_.WaitEvents(0, 1, -1)) {
    // A loop that reads the port past the exchange, one byte per pass, while
    // input is waiting: it steps as finely as before.
    waiter_.WaitEvents(std::min(bound, kIdleWaitMs), 0, wakeFd);
  } else {
    waiter_.WaitEvents(bound, 1, wakeFd);
  }
}

void Exchange::PollStep() {
  ui_.ProcessMessages();
  IdleWait();
  wakeBy_.reset();
  expectBytes_ = 0;
  const std::uint32_t now = TickCount();
  const std::uint32_t elapsed = std::min(now - lastTick_, kStepCapMs);
  if (elapsed > 0 && countdown_ != 0) {
    countdown_ = countdown_ > elapsed ? countdown_ - elapsed : 0;
    if (countdown_ == 0) {
      countdown_ = 1;
      stopFlag_ = true;
      if (trace_) trace_->Event("wait", "time-out: the countdown ran out");
    }
  }
  lastTick_ = now;
}

void Exchange::WaitMs(std::uint32_t ms, bool drain) {
  const std::uint32_t floor = SaturatingAdd(ms, kWaitMarginMs);
  if (countdown_ < floor) countdown_ = floor;
  const std::uint32_t start = countdown_;
  // Measured as a signed distance: a handler that raises Countdown (a
  // nested answer wait) makes this wait last longer instead of wrapping the
  // difference and ending it at once.
  auto waited = [&] {
    return static_cast<std::int64_t>(start) - static_cast<std::int64_t>(countdown_);
  };
  // A wait inside a handler (the keep-alive's) must leave the outer wait's
  // idle state as it found it.
  const bool outerIgnore = ignoreInput_;
  const std::optional<std::uint32_t> outerEnd = waitEnd_;
  do {
    ignoreInput_ = !drain;
    waitEnd_ = start - ms;
    PollStep();
    if (drain) {
      std::uint8_t discarded;
      ReadAnswerByte(discarded);
    }
  } while (waited() < static_cast<std::int64_t>(ms) && !stopFlag_);
  ignoreInput_ = outerIgnore;
  waitEnd_ = outerEnd;
}

// ------------------------------------------------------------- answer waits

void Exchange::BeginAnswerWait(std::uint32_t allowedMs) {
  countdown_ = SaturatingAdd(allowedMs, kAnswerFloorMs);
}

bool Exchange::AwaitAnswer(std::uint32_t allowedMs, const std::function<bool(std::uint8_t)>& take) {
  BeginAnswerWait(allowedMs);
  for (;;) {
    PollStep();
    std::uint8_t b;
    while (ReadAnswerByte(b))
      if (take(b)) return true;
    if (AnswerWaitOver()) {
      if (trace_)
        trace_->Event("wait",
                      stopFlag_ ? "answer wait ended by a stop"
                                : "no complete answer within " + std::to_string(allowedMs) + " ms");
      return false;
    }
  }
}

bool Exchange::ReadAnswer(std::size_t count, std::uint32_t allowedMs, ByteStr& out) {
  out.clear();
  count = std::min(count, ByteStr::kCapacity);
  if (count == 0) return true;
  BeginAnswerWait(allowedMs);
  for (;;) {
    // Nothing happens before the whole answer is there.
    ExpectAnswerBytes(static_cast<std::uint32_t>(count - out.size()));
    PollStep();
    std::uint8_t b;
    while (ReadAnswerByte(b)) {
      out.push_back(b);
      if (out.size() >= count) return true;
    }
    if (AnswerWaitOver()) return false;
  }
}

// ----------------------------------------------------------------- stopping

void Exchange::StopCommand() {
  if (trace_) trace_->Event("note", "Stop command");
  countdown_ = 0;
  UserStop();
}

void Exchange::UserStop() {
  stopFlag_ = true;
  userStopped_ = true;
}

void Exchange::ClearStop() {
  stopFlag_ = false;
  userStopped_ = false;
}

// --------------------------------------------------------------- keep-alive

void Exchange::KeepAliveTick() {
  if (keepAliveTicks_ == 0 || inKeepAlive_) return;
  const bool crc32 = Crc32Family(ctx_.deviceCode);
  const std::uint16_t period = crc32 ? kCrc32KeepAlivePeriod : kKeepAlivePeriod;
  const std::uint16_t restart = crc32 ? kCrc32KeepAliveRestart : kKeepAliveRestart;
  ++keepAliveTicks_;
  if (keepAliveTicks_ < period) return;

  countdown_ = 0;
  SendCommand(ByteStr("Y"), 0);
  keepAliveTicks_ = restart;

  inKeepAlive_ = true;
  const std::uint32_t startTick = TickCount();
  const auto start = static_cast<std::uint16_t>(startTick);
  // This runs inside another loop's PollStep: its idle state is put back.
  const bool outerIgnore = ignoreInput_;
  const std::optional<std::uint32_t> outerEnd = waitEnd_;
  ignoreInput_ = false;
  waitEnd_.reset();
  while (static_cast<std::uint16_t>(TickCount() - start) < kKeepAliveDrainMs) {
    WakeBy(startTick + kKeepAliveDrainMs);
    PollStep();
    std::uint8_t discarded;
    while (ReadAnswerByte(discarded)) {
    }
  }
  ignoreInput_ = outerIgnore;
  waitEnd_ = outerEnd;
  inKeepAlive_ = false;
}

}  // namespace isp::link
