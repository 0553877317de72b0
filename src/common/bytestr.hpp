// A byte string of at most 255 bytes: link payloads, frames and answers.
// Appending past the limit is refused (the string stays as it was), so no
// caller can overrun it; longer transfers are split by the callers.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "common/text.hpp"

namespace isp {

class ByteStr {
 public:
  static constexpr std::size_t kCapacity = kMaxText;

  ByteStr() = default;
  ByteStr(std::initializer_list<std::uint8_t> bytes) {
    Append(std::span(bytes.begin(), bytes.size()));
  }
  explicit ByteStr(std::string_view text) { Append(text); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  const std::uint8_t* begin() const { return bytes_.data(); }
  const std::uint8_t* end() const { return bytes_.data() + size_; }
  std::span<const std::uint8_t> span() const { return {bytes_.data(), size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), size_}; }

  void clear() { size_ = 0; }
  // false (nothing appended) when the string is full.
  bool push_back(std::uint8_t b) {
    if (size_ >= kCapacity) return false;
    bytes_[size_++] = b;
    return true;
  }
  // Appends all bytes or none; false when they do not fit.
  bool Append(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kCapacity - size_) return false;
    for (auto b : bytes) bytes_[size_++] = b;
    return true;
  }
  bool Append(std::string_view text) {
    return Append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  bool Append(const ByteStr& other) { return Append(other.span()); }

  friend bool operator==(const ByteStr& a, const ByteStr& b) { return a.view() == b.view(); }

 private:
  std::array<std::uint8_t, kCapacity> bytes_{};
  std::size_t size_ = 0;
};

}  // namespace isp
