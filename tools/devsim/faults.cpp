/*
 * Applies a fault plan to one direction of a serial line, and separately fires an unplug at a set
 * time. Apply puts a chunk through the character faults, then through noise, loss and bit flips,
 * while DeliverAtUs works out when a chunk arrives. The two share extraRng_ and the character
 * count chars_, so the order in which they are called changes the outcome.
 */
#include "devsim/faults.hpp"

#include <algorithm>

namespace isp::devsim {

namespace {

constexpr std::uint32_t kMillion = 1'000'000;

// Each direction draws from its own stream, so that faults on one do not
// shift those on the other.
std::uint32_t StreamSeed(std::uint32_t seed, LineDirection d) {
  std::uint32_t s = seed * 0x9E3779B9u;
  return s ^ (d == LineDirection::ToDevice ? 0x5EEDD0E5u : 0x70070017u);
}

}  // namespace

// rng_ serves only noise, loss and flips, and extraRng_ the rest, so adding timing faults does not
// shift which bytes are lost or flipped.
LineFaultInjector::LineFaultInjector(const FaultPlan& plan, LineDirection direction)
    : plan_(plan),
      direction_(direction),
      active_(plan.HasLineFaults() &&
              (direction == LineDirection::ToDevice ? plan.toDevice : plan.toTool)),
      extra_((plan.HasCharacterFaults() || plan.HasTimingFaults()) &&
             (direction == LineDirection::ToDevice ? plan.toDevice : plan.toTool)),
      rng_(StreamSeed(plan.seed, direction)),
      extraRng_(StreamSeed(plan.seed, direction) ^ 0xA5A5F00Du) {}

// A count of 0 means without end; from 10 with count 3 covers 10, 11 and 12.
bool LineFaultInjector::Within(std::uint64_t at, std::optional<std::uint64_t> from,
                               std::uint32_t count) {
  return from && at >= *from && (count == 0 || at - *from < count);
}

std::vector<std::uint8_t> LineFaultInjector::ApplyCharacterFaults(std::vector<std::uint8_t> in) {
  std::vector<std::uint8_t> out;
  out.reserve(in.size() + 8);
  // Drawn before the current chunk is stored, so what is replayed comes from one of up to eight
  // earlier chunks.
  if (plan_.stalePpm != 0 && !recent_.empty() && extraRng_.Next(kMillion) < plan_.stalePpm) {
    const auto& old = recent_[extraRng_.Next(static_cast<std::uint32_t>(recent_.size()))];
    out.insert(out.end(), old.begin(), old.end());
    ++counts_.stale;
  }
  if (plan_.stalePpm != 0) {
    recent_.push_back(in);
    if (recent_.size() > 8) recent_.erase(recent_.begin());
  }
  for (std::uint8_t b : in) {
    // Counts characters as they come in: replayed and duplicated ones do not move the positions in
    // the plan.
    const std::uint64_t at = chars_++;
    if (Within(at, plan_.breakAtChar, plan_.breakChars)) {
      out.push_back(0x00);
      ++counts_.broken;
      continue;
    }
    if (Within(at, plan_.mismatchAtChar, plan_.mismatchChars)) {
      ++counts_.misread;
      // Sampled at another speed a character splits, merges or vanishes:
      // one in three is not seen at all, the others come out as others.
      if (extraRng_.Next(3) == 0) continue;
      // The XOR value is never zero, so a misread character always differs from the real one.
      out.push_back(static_cast<std::uint8_t>(b ^ (1 + extraRng_.Next(255))));
      continue;
    }
    out.push_back(b);
    if (plan_.duplicatePpm != 0 && extraRng_.Next(kMillion) < plan_.duplicatePpm) {
      out.push_back(b);
      ++counts_.duplicated;
    }
  }
  return out;
}

std::uint64_t LineFaultInjector::DeliverAtUs(std::uint64_t atUs) {
  if (!extra_) return atUs;
  std::uint64_t t = atUs + (direction_ == LineDirection::ToDevice ? plan_.latencyToDeviceUs
                                                                  : plan_.latencyToToolUs);
  if (plan_.jitterUs != 0) t += extraRng_.Next(plan_.jitterUs + 1);
  // Rounds up to the next tick: with a tick of 1000, 2300 becomes 3000 and 2000 stays.
  if (plan_.timerTickUs != 0)
    t = (t + plan_.timerTickUs - 1) / plan_.timerTickUs * plan_.timerTickUs;
  // Happens once, when enough characters have gone through Apply. The stall is a minimum delay
  // from atUs, not added to the latency.
  if (direction_ == LineDirection::ToDevice && !stalled_ && plan_.stallAtChar &&
      chars_ >= *plan_.stallAtChar) {
    stalled_ = true;
    ++counts_.stalls;
    t = std::max(t, atUs + plan_.stallUs);
  }
  // An adapter keeps the order of what it carries.
  t = std::max(t, lastDeliverUs_);
  lastDeliverUs_ = t;
  return t;
}

std::vector<std::uint8_t> LineFaultInjector::Apply(std::span<const std::uint8_t> bytes) {
  if (extra_ && plan_.HasCharacterFaults()) {
    const std::vector<std::uint8_t> faulted = ApplyCharacterFaults({bytes.begin(), bytes.end()});
    return ApplyLineFaults(faulted);
  }
  // The character faults did not run, so the count that triggers the stall is kept here.
  if (plan_.stallAtChar) chars_ += bytes.size();
  return ApplyLineFaults(bytes);
}

std::vector<std::uint8_t> LineFaultInjector::ApplyLineFaults(std::span<const std::uint8_t> bytes) {
  if (!active_) {
    counts_.passed += bytes.size();
    return {bytes.begin(), bytes.end()};
  }
  std::vector<std::uint8_t> out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    if (plan_.burstPpm != 0 && rng_.Next(kMillion) < plan_.burstPpm) {
      const std::uint32_t n = 1 + rng_.Next(std::max<std::uint32_t>(plan_.burstMax, 1));
      for (std::uint32_t i = 0; i < n; ++i)
        out.push_back(static_cast<std::uint8_t>(rng_.Next(256)));
      counts_.noise += n;
    }
    // One draw decides both faults, so a byte is lost or flipped but not both: with loss 1000 and
    // flip 500, draws 0 to 999 lose it and 1000 to 1499 flip it.
    const std::uint32_t r = rng_.Next(kMillion);
    if (r < plan_.lossPpm) {
      ++counts_.lost;
      continue;
    }
    if (r - plan_.lossPpm < plan_.flipPpm) {
      b = static_cast<std::uint8_t>(b ^ (1u << rng_.Next(8)));
      ++counts_.flipped;
    }
    out.push_back(b);
    ++counts_.passed;
  }
  return out;
}

bool UnplugSchedule::Check(std::uint64_t nowUs) {
  if (fired_) return true;
  if (!atUs_ || nowUs < *atUs_) return false;
  // Set before the handlers run, so a handler that calls Check gets true instead of starting them
  // again.
  fired_ = true;
  for (auto& h : handlers_) h();
  return true;
}

}  // namespace isp::devsim
