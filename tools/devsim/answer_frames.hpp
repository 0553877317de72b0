// The device's side of the framed families: answers framed the way the
// tool's frame layer decodes them, one builder per frame kind. The escaped
// family needs none (its devices answer with raw bytes).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace isp::devsim {

using Bytes = std::vector<std::uint8_t>;

// 0xFF 0xFF, address, N, 0xFF, a filler byte, the answer, 16-bit rotating
// sum from 0x1357 over address .. answer, high byte first. The answer has
// at least one byte.
Bytes AddressedAnswer(std::uint16_t address, std::span<const std::uint8_t> answer);
// 0xFF 0xFF, A, N, two header bytes, the answer, the 8-bit sum of all
// preceding bytes. A is never 0xFF (it would read as a frame start).
Bytes ByteSumAnswer(std::uint8_t address, std::span<const std::uint8_t> answer);
// 0xFF, 'S', address with bit 7 set, 16-bit little-endian length from 'S'
// to the CRC's end, a type byte, the body, CRC-16 from 0x1D0F over 'S' ..
// body, low byte first.
Bytes STaggedAnswer(std::uint8_t address, std::span<const std::uint8_t> body);
// Bodies of S-tagged answers: acknowledge ("@"), refusal ('A' and a reason
// byte), and a data answer to command `code`.
Bytes STaggedAck();
Bytes STaggedRefusal(std::uint8_t reason);
Bytes STaggedData(std::uint8_t code, std::span<const std::uint8_t> data);
// 0x00, N, body, CRC-32 from 0xFFFFFFFF over 0x00, N and the body, most
// significant byte first. The body carries the markers the tool expects (a
// leading 0xFF, a route marker 0xE1 or 0xE2) and then a status byte and the
// data; a single status byte reads as an acknowledge.
Bytes Crc32Answer(std::span<const std::uint8_t> body);
// 0xFF 0xFF 0x00 0x00 N 0xFF body, 16-bit rotating sum from 0x1357 over
// every byte after the two leading 0xFF, high byte first.
Bytes FfLedAnswer(std::span<const std::uint8_t> body);
// 0x00 'f' 'l', the three-digit hex length, two hex digits per byte, the
// 8-bit rotating checksum from 7 over the length and data digits in hex,
// 'X'.
Bytes HexTextAnswer(std::span<const std::uint8_t> answer);

}  // namespace isp::devsim
