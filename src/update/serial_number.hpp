// The serial number of devices 28, 38, 118, 134, 151, 176 and 230, read
// from their running firmware after the update and, when the record is not
// valid or the command line asks for it, written with the response to the
// device's challenge and read again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/default_settings.hpp"
#include "update/service_codes.hpp"

namespace isp::update {

inline constexpr std::uint32_t kMaxSerialNumber = 0xFFFFF;  // 1..1,048,575

// The device's serial record: "#+", 20 upper-case hexadecimal digits (the
// number and its complement, 3 bytes each, and a 4-byte challenge, high
// bytes first), carriage return.
struct SerialRecord {
  std::uint32_t number = 0;
  std::uint32_t complement = 0;
  std::uint32_t challenge = 0;

  static constexpr std::size_t kSize = 23;
  // nullopt unless text is a well-formed record.
  static std::optional<SerialRecord> Parse(std::string_view text);
  // The complement matches and the number lies in 1..1,048,575.
  bool Valid() const;
};

// A decimal serial number in 1..1,048,575 (digits only).
std::optional<std::uint32_t> ParseSerialNumber(std::string_view text);

// What the serial-number parameter (the last program parameter) asks for.
struct SerialRequest {
  bool ask = false;                    // "SetSN"
  std::optional<std::uint32_t> write;  // "SetSN=" with a valid number
};
SerialRequest ParseSerialParameter(const std::vector<std::string>& params);

class SerialNumber {
 public:
  static constexpr const char* kReadLine = "Reading serial number";
  static constexpr const char* kWriteLine = "Writing serial number";
  static constexpr const char* kCaption = "Serial number";
  static constexpr const char* kPromptInvalid =
      "Serial number in device is invalid. Enter new serial number:";
  static constexpr const char* kPrompt = "Enter new serial number:";
  static constexpr const char* kUnknown = "???";
  static constexpr int kReadTries = 7;
  static constexpr std::uint32_t kReadMs = 1000;
  static constexpr std::uint32_t kWriteMs = 1000;

  // All references must outlive the service. params: the program's
  // parameters (without the program name).
  SerialNumber(ServiceLinks links, ResponseFunction response, std::vector<std::string> params);

  // The service; false ends the update (no record, no confirmation of the
  // write, Cancel in the number box, a stop).
  bool Run();

  // The number the last reading showed ("???" for an invalid record).
  const std::string& Shown() const { return shown_; }

 private:
  // Step 1: the record, read until two answers in a row agree.
  std::optional<SerialRecord> Read();
  // The number box; nullopt on Cancel.
  std::optional<std::uint32_t> Ask(const std::string& current);
  bool WriteNumber(std::uint32_t number, std::uint32_t challenge);

  link::Exchange& ex_;
  components::TVTRS& rs_;
  components::TVTStatus& status_;
  platform::UiPort& ui_;
  ResponseFunction response_;
  std::vector<std::string> params_;
  std::string shown_;
};

}  // namespace isp::update
