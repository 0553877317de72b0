// What went over a simulated line, decoded: the frames the device's
// receiver found (or dropped, and why) and the answers the device sent,
// each with the time it happened. Tests read the entries; the isp-devsim
// program writes them as text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "devsim/faults.hpp"

namespace isp::devsim {

class Transcript {
 public:
  enum class What : std::uint8_t {
    Frame,          // a command frame, unscrambled payload
    ChecksumError,  // a frame whose checksum pair did not match
    Malformed,      // a frame cut short, too long or badly escaped
    LinkReset,      // the link reset sequence
    Answer,         // the device's answer bytes
  };
  struct Entry {
    std::uint64_t atUs = 0;
    LineDirection direction = LineDirection::ToDevice;
    What what = What::Frame;
    std::vector<std::uint8_t> bytes;
  };

  void Add(std::uint64_t atUs, LineDirection direction, What what,
           std::span<const std::uint8_t> bytes = {});
  const std::vector<Entry>& Entries() const { return entries_; }
  // The payloads of the frames the device accepted, in order.
  std::vector<std::vector<std::uint8_t>> Frames() const;
  void Clear() { entries_.clear(); }

  // One line per entry: seconds with microseconds, ">" towards the device
  // or "<" towards the tool, the kind, then the bytes in hex.
  std::string Text() const;

 private:
  std::vector<Entry> entries_;
};

const char* WhatName(Transcript::What what);

}  // namespace isp::devsim
