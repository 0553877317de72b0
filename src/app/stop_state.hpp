// The stop state and keep-alive arming that the shell shares with every
// waiting loop. The command exchange owns them once it is wired in (any
// type with the same operations, such as link::Exchange, through
// StopStateOf); until then LocalStopState keeps them.
#pragma once

#include <cstdint>

namespace isp::app {

class StopState {
 public:
  virtual ~StopState() = default;
  virtual bool StopFlag() const = 0;
  virtual bool UserStopped() const = 0;
  virtual std::uint16_t KeepAliveTicks() const = 0;
  // The Stop command: Countdown 0, StopFlag and UserStopped set.
  virtual void StopCommand() = 0;
  // StopFlag and UserStopped cleared.
  virtual void ClearStop() = 0;
  virtual void SetStopFlag(bool on) = 0;
  virtual void SetUserStopped(bool on) = 0;
  virtual void SetKeepAliveTicks(std::uint16_t ticks) = 0;
};

class LocalStopState final : public StopState {
 public:
  bool StopFlag() const override { return stopFlag_; }
  bool UserStopped() const override { return userStopped_; }
  std::uint16_t KeepAliveTicks() const override { return keepAliveTicks_; }
  void StopCommand() override {
    countdown_ = 0;
    stopFlag_ = true;
    userStopped_ = true;
  }
  void ClearStop() override { stopFlag_ = userStopped_ = false; }
  void SetStopFlag(bool on) override { stopFlag_ = on; }
  void SetUserStopped(bool on) override { userStopped_ = on; }
  void SetKeepAliveTicks(std::uint16_t ticks) override { keepAliveTicks_ = ticks; }

  std::uint32_t Countdown() const { return countdown_; }
  void SetCountdown(std::uint32_t ms) { countdown_ = ms; }

 private:
  bool stopFlag_ = false;
  bool userStopped_ = false;
  std::uint32_t countdown_ = 0;
  std::uint16_t keepAliveTicks_ = 0;
};

// The stop state of an object that keeps its own (the command exchange).
template <class Owner>
class StopStateOf final : public StopState {
 public:
  explicit StopStateOf(Owner& owner) : owner_(owner) {}
  bool StopFlag() const override { return owner_.StopFlag(); }
  bool UserStopped() const override { return owner_.UserStopped(); }
  std::uint16_t KeepAliveTicks() const override { return owner_.KeepAliveTicks(); }
  void StopCommand() override { owner_.StopCommand(); }
  void ClearStop() override { owner_.ClearStop(); }
  void SetStopFlag(bool on) override { owner_.SetStopFlag(on); }
  void SetUserStopped(bool on) override { owner_.SetUserStopped(on); }
  void SetKeepAliveTicks(std::uint16_t ticks) override { owner_.SetKeepAliveTicks(ticks); }

 private:
  Owner& owner_;
};

// Forwards to a stop state chosen after construction (the composition root
// builds the window before the command exchange exists).
class ForwardingStopState final : public StopState {
 public:
  explicit ForwardingStopState(StopState& target) : target_(&target) {}
  void Retarget(StopState& target) { target_ = &target; }
  bool StopFlag() const override { return target_->StopFlag(); }
  bool UserStopped() const override { return target_->UserStopped(); }
  std::uint16_t KeepAliveTicks() const override { return target_->KeepAliveTicks(); }
  void StopCommand() override { target_->StopCommand(); }
  void ClearStop() override { target_->ClearStop(); }
  void SetStopFlag(bool on) override { target_->SetStopFlag(on); }
  void SetUserStopped(bool on) override { target_->SetUserStopped(on); }
  void SetKeepAliveTicks(std::uint16_t ticks) override { target_->SetKeepAliveTicks(ticks); }

 private:
  StopState* target_;
};

}  // namespace isp::app
