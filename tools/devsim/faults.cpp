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

LineFaultInjector::LineFaultInjector(const FaultPlan& plan, LineDirection direction)
    : plan_(plan),
      active_(plan.HasLineFaults() &&
              (direction == LineDirection::ToDevice ? plan.toDevice : plan.toTool)),
      rng_(StreamSeed(plan.seed, direction)) {}

std::vector<std::uint8_t> LineFaultInjector::Apply(std::span<const std::uint8_t> bytes) {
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
  fired_ = true;
  for (auto& h : handlers_) h();
  return true;
}

}  // namespace isp::devsim
