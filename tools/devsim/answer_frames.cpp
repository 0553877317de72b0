/*
 * Builds complete answer frames as byte vectors for a simulated device. Each frame builder writes
 * its header with the length worked out beforehand, appends the payload and then computes the
 * checksum over the bytes already in the vector, so the order of the appends is part of the
 * format. The S-tagged helpers return bodies only, which STaggedAnswer has to wrap. No length is
 * checked: one too large for its field is cut to the field's width.
 */
#include "devsim/answer_frames.hpp"

#include <string>

#include "common/text.hpp"
#include "link/checksums.hpp"

namespace isp::devsim {

namespace {

void Append(Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void Append(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

std::uint16_t SumRotate16Of(std::span<const std::uint8_t> bytes) {
  return link::Fold(link::kSumRotate16Start, bytes, link::SumRotate16);
}

void AppendHigh16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

Bytes AddressedAnswer(std::uint16_t address, std::span<const std::uint8_t> answer) {
  // N is the answer's size plus two: a 3-byte answer gives N = 5 and a frame of 7 + 3 + 2 = 12
  // bytes.
  Bytes f{0xFF,
          0xFF,
          static_cast<std::uint8_t>(address >> 8),
          static_cast<std::uint8_t>(address),
          static_cast<std::uint8_t>(answer.size() + 2),
          0xFF,
          0x00};
  Append(f, answer);
  AppendHigh16(f, SumRotate16Of(std::span(f).subspan(2)));
  return f;
}

Bytes ByteSumAnswer(std::uint8_t address, std::span<const std::uint8_t> answer) {
  // The 3 stands for the two header bytes and the closing sum.
  Bytes f{0xFF, 0xFF, address, static_cast<std::uint8_t>(answer.size() + 3), 0x81, 0x00};
  Append(f, answer);
  std::uint8_t sum = 0;
  // The two leading 0xFF count here too; alone they bring the sum to 0xFE.
  for (std::uint8_t b : f) sum = static_cast<std::uint8_t>(sum + b);
  f.push_back(sum);
  return f;
}

Bytes STaggedAnswer(std::uint8_t address, std::span<const std::uint8_t> body) {
  // Five bytes from 'S' to the type byte, the body and two of CRC. A one-byte acknowledge gives 8,
  // in a frame of 9 with the leading 0xFF.
  const std::size_t length = 5 + body.size() + 2;
  Bytes f{0xFF,
          'S',
          static_cast<std::uint8_t>(address | 0x80),
          static_cast<std::uint8_t>(length),
          static_cast<std::uint8_t>(length >> 8),
          0x04};
  Append(f, body);
  const std::uint16_t crc = link::Fold(link::kCrc16Start, std::span(f).subspan(1), link::Crc16Step);
  f.push_back(static_cast<std::uint8_t>(crc));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  return f;
}

Bytes STaggedAck() {
  return {'@'};
}
Bytes STaggedRefusal(std::uint8_t reason) {
  return {'A', reason};
}
Bytes STaggedData(std::uint8_t code, std::span<const std::uint8_t> data) {
  Bytes b{0x90, 0x00, 0x1B, 0x9C, 0x7F, code};
  Append(b, data);
  return b;
}

Bytes Crc32Answer(std::span<const std::uint8_t> body) {
  Bytes f{0x00, static_cast<std::uint8_t>(body.size())};
  Append(f, body);
  const std::uint32_t crc = link::Crc32Of(f);
  // The shift is signed so that the loop can end, at -8.
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<std::uint8_t>(crc >> shift));
  return f;
}

Bytes FfLedAnswer(std::span<const std::uint8_t> body) {
  // N counts the 0xFF after it and the body, but not the sum.
  Bytes f{0xFF, 0xFF, 0x00, 0x00, static_cast<std::uint8_t>(body.size() + 1), 0xFF};
  Append(f, body);
  AppendHigh16(f, SumRotate16Of(std::span(f).subspan(2)));
  return f;
}

Bytes HexTextAnswer(std::span<const std::uint8_t> answer) {
  // The fixed "0" widens the two digits of a one-byte size to three: 16 bytes give "010".
  std::string digits = "0" + ByteHex(static_cast<std::uint8_t>(answer.size()));
  for (std::uint8_t b : answer) digits += ByteHex(b);
  std::uint8_t sum = link::kSumRotate8Start;
  // Runs over the digit characters, not the byte values they spell, and leaves out the 0x00 'f'
  // 'l' lead.
  for (char c : digits) sum = link::SumRotate8(sum, static_cast<std::uint8_t>(c));
  Bytes f{0x00, 'f', 'l'};
  Append(f, digits);
  Append(f, ByteHex(sum));
  f.push_back('X');
  return f;
}

}  // namespace isp::devsim
