/*
 * Records line events in the order they are added and turns them into text, one line per event.
 * The bytes are copied in, so callers may reuse their buffer.
 */
#include "devsim/transcript.hpp"

#include "common/text.hpp"

namespace isp::devsim {

const char* WhatName(Transcript::What what) {
  switch (what) {
    case Transcript::What::Frame:
      return "frame";
    case Transcript::What::ChecksumError:
      return "checksum-error";
    case Transcript::What::Malformed:
      return "malformed";
    case Transcript::What::LinkReset:
      return "link-reset";
    case Transcript::What::Answer:
      return "answer";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

void Transcript::Add(std::uint64_t atUs, LineDirection direction, What what,
                     std::span<const std::uint8_t> bytes) {
  entries_.push_back({atUs, direction, what, {bytes.begin(), bytes.end()}});
}

std::vector<std::vector<std::uint8_t>> Transcript::Frames() const {
  std::vector<std::vector<std::uint8_t>> out;
  for (const Entry& e : entries_)
    if (e.what == What::Frame) out.push_back(e.bytes);
  return out;
}

std::string Transcript::Text() const {
  std::string out;
  for (const Entry& e : entries_) {
    std::string micro = std::to_string(e.atUs % 1'000'000);
    // Zeros pad the fraction to six digits: 1000042 us leaves 42, so four zeros go in front and
    // the line starts with 1.000042.
    out += std::to_string(e.atUs / 1'000'000) + "." + std::string(6 - micro.size(), '0') + micro;
    out += e.direction == LineDirection::ToDevice ? " > " : " < ";
    out += WhatName(e.what);
    for (std::uint8_t b : e.bytes) out += " " + ByteHex(b);
    out += "\n";
  }
  return out;
}

}  // namespace isp::devsim
