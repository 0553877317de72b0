#include "devsim/escaped_link.hpp"

#include <algorithm>
#include <iterator>

#include "common/wrap.hpp"

namespace isp::devsim {

std::uint8_t DeviceDescrambler::Unscramble(std::uint8_t y) {
  if (!on_) return y;
  std::uint32_t s = state_;
  // The tool computed y = (((x ^ s0) + s1) ^ s2) + s3; undo it step by step.
  auto x = static_cast<std::uint8_t>(y - ((s >> 24) & 0xFF));
  x = static_cast<std::uint8_t>(x ^ ((s >> 16) & 0xFF));
  x = static_cast<std::uint8_t>(x - ((s >> 8) & 0xFF));
  x = static_cast<std::uint8_t>(x ^ (s & 0xFF));
  s = ~s;
  AddLong(s, addend_);
  for (int i = 0; i < 3; ++i) RolLong(s);
  AddLong(s, x);
  state_ = s;
  return x;
}

void EscapedReceiver::Idle(unsigned zeros) {
  inFrame_ = false;
  zeros_ = zeros;
  pendingZero_ = false;
  haveLength_ = false;
  count_ = 0;
  checksumBad_ = false;
  building_.clear();
}

EscapedReceiver::Event EscapedReceiver::Drop(Event why) {
  if (why == Event::ChecksumError) ++counts_.checksumErrors;
  if (why == Event::Malformed) ++counts_.malformed;
  Idle(0);
  return why;
}

EscapedReceiver::Event EscapedReceiver::Feed(std::uint8_t b) {
  std::shift_left(std::begin(window_), std::end(window_), 1);
  window_[4] = b;
  if (std::equal(std::begin(window_), std::end(window_), std::begin(kLinkReset))) {
    scrambler_.SetOn(false);
    ++counts_.resets;
    Idle(0);
    return Event::LinkReset;
  }

  if (!inFrame_) {
    zeros_ = b == 0x00 ? zeros_ + 1 : 0;
    if (zeros_ >= 3) {
      Idle(0);
      inFrame_ = true;
    }
    return Event::None;
  }
  if (pendingZero_) {
    pendingZero_ = false;
    if (b == 'U') return Data(0x00);
    if (b == 'i') return EndOfFrame();
    if (b == 0x00) {
      // More zeros before the length are still the start; inside a frame
      // they begin the next one (this frame is lost).
      if (!haveLength_) {
        pendingZero_ = true;
        return Event::None;
      }
      Event e = Drop(Event::Malformed);
      zeros_ = 2;
      return e;
    }
    // Zeros of a longer start run, then the length.
    if (!haveLength_) return Data(b);
    return Drop(Event::Malformed);
  }
  if (b == 0x00) {
    pendingZero_ = true;
    return Event::None;
  }
  return Data(b);
}

EscapedReceiver::Event EscapedReceiver::Data(std::uint8_t b) {
  if (!haveLength_) {
    // The length byte is never scrambled.
    haveLength_ = true;
    length_ = b;
    pair_ = link::PairStep(link::kPairStart, b);
    return Event::None;
  }
  if (count_ >= length_ + 2u) return Drop(Event::Malformed);
  std::uint8_t x = scrambler_.Unscramble(b);
  if (count_ < length_) {
    pair_ = link::PairStep(pair_, x);
    building_.push_back(x);
  } else if (count_ == length_) {
    got1_ = x;
  } else {
    // The pair covers the unscrambled bytes; a wrong one is dropped when
    // the frame's end arrives.
    checksumBad_ = got1_ != pair_.c1 || x != pair_.c2;
  }
  ++count_;
  return Event::None;
}

EscapedReceiver::Event EscapedReceiver::EndOfFrame() {
  if (!haveLength_ || count_ != length_ + 2u) return Drop(Event::Malformed);
  if (checksumBad_) return Drop(Event::ChecksumError);
  payload_ = building_;
  ++counts_.frames;
  Idle(0);
  return Event::Frame;
}

}  // namespace isp::devsim
