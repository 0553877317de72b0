// The devices' access codes that the simulated devices need beyond the
// link's secrets: section "devices" of product data (docs/product-data.md),
// the entry dialogues' codes of section "entry" and the check-value seeds of
// section "readback", read by the simulator itself (only the values are
// shared with the tool).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/bytestr.hpp"
#include "common/product_data.hpp"
#include "components/aes.hpp"
#include "devsim/device_table.hpp"

namespace isp::devsim {

// A challenge transformation: byte i becomes RolByte((b XOR xorKey) + add + i).
struct ChallengeTransform {
  std::uint8_t xorKey = 0;
  std::uint8_t add = 0;
  ByteStr Apply(const ByteStr& in) const;
};

// Section "entry": what the running firmwares listen for and what their
// boot loaders answer, by family name (device_table.hpp names the family
// of each code).
struct EntryAccessCodes {
  std::uint8_t readyPrompt = 0;
  std::string readyRequest;             // 16 characters
  std::vector<std::string> readyTexts;  // four variants of 9 characters
  std::map<std::string, ByteStr> phrases;
  std::map<std::string, ByteStr> suffixes;  // two bytes, in sending order
  std::map<std::string, ByteStr> commands;
  std::map<std::string, std::string> scanCodes;
  std::map<std::string, std::string> scanAnswers;
  ByteStr separators;  // 8 bytes
  ChallengeTransform code7Rule;
  ChallengeTransform combinedRule;
  std::string challengeMarker;  // three letters

  // An absent name is empty (a family without that code).
  ByteStr Phrase(const std::string& name) const;
  ByteStr Suffix(const std::string& name) const;
  ByteStr Command(const std::string& name) const;
};

struct DeviceAccessCodes {
  // The answer of the oldest boot loaders to "Y": three ASCII digits and
  // their 8-bit sum.
  std::array<std::uint8_t, 4> oldIdentAnswer{};
  // The boot loaders' readiness prompt, one printable character.
  std::uint8_t readyPrompt = 0;
  // The link scrambler's fixed addend (section "link").
  std::uint32_t scrambleAddend = 0;
  // The encrypted entry messages' link key and the key agreement's initial
  // scrambler state (section "link"). Secrets: never printed or logged.
  components::AesBlock linkKey{};
  std::uint32_t agreementState = 0;
  // Seeds of the read-back check values (section "readback").
  CheckSeeds readback;
  // Entry phrases, suffixes, fixed commands, readiness request and texts.
  EntryAccessCodes entry;
  // The running firmware's check of a serial-number write: the response it
  // expects to its challenge (section "services", serial_response): XOR
  // with the mask, multiply and add modulo 2^32, rotate left.
  struct Response {
    std::uint32_t mask = 0;
    std::uint32_t multiplier = 1;
    std::uint32_t addend = 0;
    unsigned rotate = 0;
    std::uint32_t operator()(std::uint32_t challenge) const;
  } serialResponse;
  // The boot loader's check of a region write: the response it expects to
  // the challenge it sent (section "services", region_response).
  Response regionResponse;

  // Reads sections "devices", "link", "readback", "entry" and "services"; throws ProductDataError
  // naming the key (never a secret's value).
  static DeviceAccessCodes Load(const ProductData& pd);
};

}  // namespace isp::devsim
