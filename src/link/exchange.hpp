// The command exchange and the time base of every wait: SendCommand over
// the current device's link (USB reports, or the family's serial framing
// with the relay routes), the polling step that keeps the user interface
// alive and runs the time-out countdown, timed waits, the answer-wait
// convention, the stop state and the keep-alive of the 100 ms timer.
//
// Everything runs on the user-interface thread. PollStep processes pending
// messages, so handlers (Stop, the keep-alive timer, USB events) run inside
// every wait and may change StopFlag, Countdown and the answer buffers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "common/bytestr.hpp"
#include "common/trace.hpp"
#include "link/command_exchange.hpp"
#include "link/frame_layer.hpp"
#include "link/input_waiter.hpp"
#include "link/link_context.hpp"
#include "link/scrambler.hpp"
#include "link/usb_link.hpp"
#include "platform/clock.hpp"
#include "platform/ui_port.hpp"

namespace isp::link {

class Exchange final : public CommandExchange {
 public:
  // Most time one PollStep counts: time spent blocked outside the loop (a
  // modal dialog, a slow call) stretches time-outs instead of firing them.
  static constexpr std::uint32_t kStepCapMs = 100;
  // Idle step of a PollStep whose link cannot block until input (an
  // in-memory line, no port open, the USB link, whose reports arrive through
  // message processing), whose front end cannot tell when it next
  // needs its messages processed, or whose loop measures its own time on
  // the clock without naming its deadline (WakeBy).
  static constexpr std::uint32_t kIdleWaitMs = 1;
  // The Countdown levels waiting loops end at: the answer floor, and the
  // 100 ms floor of the entry's ready-prompt waits. A blocked PollStep
  // wakes when Countdown drops below each of them (and when it runs out).
  static constexpr std::uint32_t kEntryFloorMs = 100;
  // Longest block of one PollStep: well below kStepCapMs, so that a wake-up
  // that comes a little late still counts all of its time.
  static constexpr std::uint32_t kMaxBlockMs = kStepCapMs / 2;
  // WaitMs keeps the countdown at least this far above the wait.
  static constexpr std::uint32_t kWaitMarginMs = 120;
  // Answer waits end when the countdown drops below this, so that a normal
  // time-out never raises StopFlag.
  static constexpr std::uint32_t kAnswerFloorMs = 200;
  // The keep-alive: the shell's timer calls KeepAliveTick at this interval.
  static constexpr std::uint32_t kKeepAliveIntervalMs = 100;
  static constexpr std::uint16_t kKeepAlivePeriod = 46;
  static constexpr std::uint16_t kKeepAliveRestart = 1;
  static constexpr std::uint16_t kCrc32KeepAlivePeriod = 601;
  static constexpr std::uint16_t kCrc32KeepAliveRestart = 551;
  // Time the keep-alive reads and discards the answer to its "Y".
  static constexpr std::uint16_t kKeepAliveDrainMs = 80;

  // Every reference must outlive the exchange. port and waiter are usually
  // one TvtrsLink; frames must be built on the same ctx, port and usb.
  Exchange(const LinkContext& ctx, FrameLayer& frames, SerialLink& port, InputWaiter& waiter,
           Scrambler& scrambler, UsbInputBuffer& usb, UsbLink& usbLink, platform::UiPort& ui,
           platform::Clock& clock);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // --- CommandExchange --------------------------------------------------------

  // One command to the device (route 0) or through the relay of route 1 or
  // 2. Every command restarts the keep-alive period. A multi-part image
  // replaces the route by its current part (SetStageRoute).
  void SendCommand(const ByteStr& payload, std::uint8_t route) override;
  void SendFrame(const ByteStr& payload, std::uint16_t lastByteDelay) override;
  // The next answer byte (one link byte decoded per call). Waiting loops
  // read through here: a loop that reads is woken by link input, one that
  // does not only sleeps.
  bool ReadAnswerByte(std::uint8_t& out) override;
  // Processes pending messages; when nothing is pending blocks until link
  // input arrives (for a loop that reads), the front end has an event, or
  // the next moment a waiting loop looks for: Countdown dropping below one
  // of its levels or running out, the end of WaitMs, a deadline named with
  // WakeBy, the front end's next message processing (its timer), and at
  // most kMaxBlockMs. Counts the elapsed time (at most kStepCapMs) off
  // Countdown and raises StopFlag when it runs out.
  void PollStep() override;
  // A loop that measures its own time on the tick count names the tick its
  // wait ends at, so that the next PollStep does not block past it (a loop
  // with Countdown at 0 that names none idles kIdleWaitMs per step).
  // Holds for one PollStep.
  void WakeBy(std::uint32_t tick) { wakeBy_ = tick; }
  // A loop that can go on only once it has `count` more answer bytes says
  // so: the next PollStep's wait wakes once that many link bytes are there
  // (or at its deadline, or for the front end), not for every character.
  // Holds for one PollStep; a loop that reacts to single bytes never calls it.
  void ExpectAnswerBytes(std::uint32_t count) { expectBytes_ = count; }
  bool StopFlag() const override { return stopFlag_; }
  std::uint32_t Countdown() const override { return countdown_; }
  void SetCountdown(std::uint32_t ms) override { countdown_ = ms; }
  void DiscardInput(std::uint16_t ms) override;
  // The millisecond tick count: the low 32 bits of the clock.
  std::uint32_t TickCount() const override;

  // --- waits --------------------------------------------------------------------

  // Waits ms milliseconds (the countdown is raised so that it cannot expire
  // meanwhile); with drain, answer bytes arriving meanwhile are thrown away.
  // Ends early on StopFlag, or when a handler lowers Countdown (the
  // keep-alive sets it to 0).
  void WaitMs(std::uint32_t ms, bool drain);

  // The answer-wait convention: Countdown = allowed time + kAnswerFloorMs,
  // then PollStep and read answer bytes until the answer is complete,
  // StopFlag is set or Countdown drops below kAnswerFloorMs.
  void BeginAnswerWait(std::uint32_t allowedMs);
  bool AnswerWaitOver() const { return stopFlag_ || countdown_ < kAnswerFloorMs; }
  // take gets every answer byte and returns true once the answer is
  // complete. true when it completed; false on time-out or stop.
  bool AwaitAnswer(std::uint32_t allowedMs, const std::function<bool(std::uint8_t)>& take);
  // Collects exactly `count` answer bytes (at most 255) into out (emptied
  // first). false on time-out or stop; out then holds what came.
  bool ReadAnswer(std::size_t count, std::uint32_t allowedMs, ByteStr& out);

  // --- stopping -----------------------------------------------------------------

  bool UserStopped() const { return userStopped_; }
  // The Stop command: Countdown 0, StopFlag and UserStopped.
  void StopCommand();
  // A stop the user caused without the Stop command (USB device removed, a
  // declined question): StopFlag and UserStopped, Countdown unchanged.
  void UserStop();
  void SetStopFlag(bool on) { stopFlag_ = on; }
  void SetUserStopped(bool on) { userStopped_ = on; }
  // Start of an update: StopFlag and UserStopped cleared.
  void ClearStop();

  // --- keep-alive ---------------------------------------------------------------

  // 0: off. The update sequence arms it (1) while it waits for the user and
  // disarms it (0) before erasing.
  std::uint16_t KeepAliveTicks() const { return keepAliveTicks_; }
  void SetKeepAliveTicks(std::uint16_t ticks) { keepAliveTicks_ = ticks; }
  // The handler of the 100 ms timer: counts a tick and, when the period is
  // reached, sets Countdown to 0, sends "Y" and reads its answer away for
  // kKeepAliveDrainMs. A tick that arrives while this runs is ignored.
  void KeepAliveTick();

  // --- state --------------------------------------------------------------------

  std::uint32_t LastTick() const { return lastTick_; }
  // The current part while a multi-part image is written (its index
  // becomes the route of every command); nullopt otherwise. Unset: routes
  // are used as given.
  using StageRoute = std::function<std::optional<std::uint8_t>()>;
  void SetStageRoute(StageRoute stage) { stageRoute_ = std::move(stage); }

  FrameLayer& Frames() { return frames_; }

  // The communication trace (null: none); must outlive the exchange.
  void SetTrace(Trace* trace) { trace_ = trace; }
  Trace* trace() const { return trace_; }

 private:
  void SendSerial(const ByteStr& payload, std::uint8_t route);
  void IdleWait();
  // How long the idle wait of this step may block (ms).
  std::uint32_t IdleBoundMs() const;

  const LinkContext& ctx_;
  FrameLayer& frames_;
  SerialLink& port_;
  InputWaiter& waiter_;
  Scrambler& scrambler_;
  UsbInputBuffer& usb_;
  UsbLink& usbLink_;
  platform::UiPort& ui_;
  platform::Clock& clock_;

  bool stopFlag_ = false;
  bool userStopped_ = false;
  std::uint32_t countdown_ = 0;
  std::uint32_t lastTick_ = 0;
  std::uint16_t keepAliveTicks_ = 0;
  StageRoute stageRoute_;
  // An answer byte was asked for since the last PollStep.
  bool readSinceStep_ = false;
  // Set while WaitMs(no drain) runs: the loop never reads, so link input
  // cannot end its idle waits.
  bool ignoreInput_ = false;
  // The Countdown value at which the running WaitMs ends.
  std::optional<std::uint32_t> waitEnd_;
  // The tick named by WakeBy for the next PollStep.
  std::optional<std::uint32_t> wakeBy_;
  // The answer bytes named by ExpectAnswerBytes for the next PollStep.
  std::uint32_t expectBytes_ = 0;
  bool inKeepAlive_ = false;
  Trace* trace_ = nullptr;
};

}  // namespace isp::link
