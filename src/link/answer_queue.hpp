// The ring of decoded answer bytes between the frame decoders and the
// readers.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace isp::link {

class AnswerQueue {
 public:
  static constexpr std::uint16_t kSize = 1024;
  // One slot stays free so that a full ring is never mistaken for an empty
  // one.
  static constexpr std::uint16_t kCapacity = kSize - 1;

  bool Empty() const { return write_ == read_; }
  std::uint16_t Count() const {
    return static_cast<std::uint16_t>((write_ + kSize - read_) % kSize);
  }

  // false (the byte is dropped) when kCapacity bytes are unread.
  bool Push(std::uint8_t b) {
    if (Count() >= kCapacity) return false;
    ring_[write_] = b;
    write_ = Next(write_);
    return true;
  }
  void Push(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) Push(b);
  }
  bool Take(std::uint8_t& b) {
    if (Empty()) return false;
    b = ring_[read_];
    read_ = Next(read_);
    return true;
  }

 private:
  static std::uint16_t Next(std::uint16_t i) { return static_cast<std::uint16_t>((i + 1) % kSize); }

  std::array<std::uint8_t, kSize> ring_{};
  std::uint16_t write_ = 0;
  std::uint16_t read_ = 0;
};

}  // namespace isp::link
