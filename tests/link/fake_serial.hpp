// A serial link that records what is written and serves scripted input.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "link/link_context.hpp"

namespace isp::link::test {

using Bytes = std::vector<std::uint8_t>;

class FakeSerial : public SerialLink {
 public:
  // One write to the port, or one discard of the given time.
  struct Event {
    Bytes written;
    std::uint16_t clearMs = 0;
  };

  std::deque<std::uint8_t> input;
  std::vector<Event> events;

  void Feed(const Bytes& bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }

  bool Read(std::uint8_t& b) override {
    if (input.empty()) return false;
    b = input.front();
    input.pop_front();
    return true;
  }
  void Add(std::span<const std::uint8_t> bytes) override {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  }
  void Flush() override {
    if (pending_.empty()) return;
    events.push_back({pending_, 0});
    pending_.clear();
  }
  std::uint16_t Clear(std::uint16_t ms) override {
    events.push_back({{}, ms});
    input.clear();
    return ms;
  }

  // Everything written, in order.
  Bytes Sent() const {
    Bytes all;
    for (const auto& e : events) all.insert(all.end(), e.written.begin(), e.written.end());
    return all;
  }

 private:
  Bytes pending_;
};

}  // namespace isp::link::test
