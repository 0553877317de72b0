// The ISP-mode entry methods of the device families: which dialogue brings
// a device into its boot loader, at which speeds, and under which family
// name its access codes are kept in the product data ("entry" section).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytestr.hpp"
#include "common/product_data.hpp"

namespace isp::isp_proto {

enum class EntryMethod : std::uint8_t {
  None,             // the update goes on directly
  OpenOnly,         // the port is opened, nothing is sent
  PassPhrase,       // P
  TwoPhrases,       // P, both phrase variants one after the other
  RandomPhrase,     // P, one of two phrases by the update's random value
  SpeedSearch,      // P tried at falling speeds
  Challenge,        // P with a transformed challenge
  FixedNoWake,      // P as a fixed command without WakeUp
  ModemReset,       // P after "a" and "ate0\r"
  ThreeTries,       // P, three tries with 200 ms last-byte delays
  ViaSendCommand,   // P through SendCommand
  ByteByByte,       // P, one byte every 10 ms
  PassOrKey,        // P, or K when running fully automatically
  Service,          // S
  MultiAttempt,     // M
  Module,           // G
  ModuleSpeedByte,  // G with the speed byte
  AddressScan,
  KeyAgreement,  // K
  SealedEntry,   // K with encrypted entry messages
  Combined,
  HexText,        // two-byte wake command, answer shown
  FixedCommand,   // fixed command at the entry speed
  FixedReappear,  // fixed command, then PortReappear
  FixedThenFf,    // fixed command, 0xFF after 50 ms
  AlternatingSpeeds,
  PanelRoute,  // R, the expander update takes over
  Usb,         // U
  QueryReset,  // boot-loader query, then the family's reset command
  Query,       // boot-loader query repeated until answered
};

// One attempt of the multi-attempt entry.
struct EntryAttempt {
  std::uint32_t speed;
  char parity;         // 'N' or 'E'
  const char* suffix;  // product-data name of the attempt's EntrySuffix
};

// One row of the entry table. Speeds in bit/s; 0 = not used.
struct EntryRow {
  const char* codes;  // "146..148, 152, 153"
  EntryMethod method;
  const char* family;  // product-data name of the access codes; "" = none
  std::uint32_t entrySpeed;
  std::uint32_t bootSpeed;
  std::uint32_t restartSpeed;
  std::vector<EntryAttempt> attempts;  // multi-attempt entry only
  // A second speed the family's boot loader may use instead (0 = none):
  // the key agreement tries it after the row's speeds, a restarted
  // pass-phrase device is listened to at it and the restart speed in turn.
  std::uint32_t otherSpeed;
};

// The row of a mapped device code; the "none" row for codes no row names.
const EntryRow& EntryRowFor(std::uint16_t mappedCode);
// Every row, in table order (for the loader's checks).
const std::vector<EntryRow>& EntryRows();
// true when `code` is in a code list of the table's form.
bool CodeListHas(std::string_view list, std::uint16_t code);

// Speed divisor of a bit rate (115200 / speed).
std::uint16_t Divisor(std::uint32_t speed);

// Instruction lines before the dialogue; empty: no line.
std::vector<std::string> EntryInstructions(std::uint16_t deviceCode, bool restartMode,
                                           bool firstPass, const std::string& communicatorName);

// A transformation rule of a challenge: every byte b becomes
// RolByte((b XOR xorKey) + add + index).
struct ChallengeRule {
  std::uint8_t xorKey = 0;
  std::uint8_t add = 0;
  ByteStr Apply(const ByteStr& in) const;
};

// The access codes of the entry dialogues, from the "entry" section.
struct EntryCodes {
  std::uint8_t readyPrompt = '%';                  // devices.ready_prompt
  std::string readyRequest;                        // 16 characters
  std::vector<std::string> readyTexts;             // four variants of 9 characters
  int readySubstringVariant = 3;                   // matched on its first 8 characters
  std::map<std::string, ByteStr> phrases;          // by family ("p5", "p6_alt", ...)
  std::map<std::string, ByteStr> suffixes;         // two bytes, in sending order
  std::map<std::string, ByteStr> commands;         // fixed commands
  std::map<std::string, std::string> scanCodes;    // three letters
  std::map<std::string, std::string> scanAnswers;  // three letters
  ByteStr separators;                              // 8 separator bytes of the interleaved phrase
  ChallengeRule code7Rule;
  ChallengeRule combinedRule;
  std::string challengeMarker;  // three letters

  // Reads and checks the section: every family the table names has its
  // codes. Throws ProductDataError naming the key.
  static EntryCodes Load(const ProductData& pd);

  const ByteStr& Phrase(const std::string& name) const;
  const ByteStr& Suffix(const std::string& name) const;
  const ByteStr& Command(const std::string& name) const;
  // The readiness text variant of an image kind (and of the CRC-32 family).
  int ReadyVariant(std::uint8_t imageKind, bool crc32Family) const;
};

}  // namespace isp::isp_proto
