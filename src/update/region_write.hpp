// The rewrite of the market region that the command line asks for, on the
// ISP modules of devices 19, 56 and 104: after the module's option bytes
// have been read, the first valid region parameter names the wanted bytes;
// while the device holds other bytes the tool sends the guarded write
// (0xDD, the wanted region answer and the response to the module's last
// challenge), collects the module's new challenge and reads the region
// again. The first write of a run is answered with the challenge only; the
// next one carries the matching response. At most four writes per
// identification step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/status_display.hpp"
#include "isp/boot_loader.hpp"
#include "link/exchange.hpp"
#include "update/service_codes.hpp"

namespace isp::update {

// The 16 upper-case hexadecimal digits of the option bytes a region
// parameter names: "REG=" + 16 digits + "=" (exactly 21 characters) or one
// of the short forms "REG=W=", "REG=B=", "REG=G=", "REG=Y=". Nothing for
// any other text (lower-case letters included).
std::optional<std::string> RegionParameter(std::string_view param);
// The first parameter, in order, that is a valid region parameter.
std::optional<std::string> FindRegionParameter(const std::vector<std::string>& params);

class RegionWriter {
 public:
  static constexpr const char* kErrorText = "Error updating region";
  static constexpr std::uint8_t kWriteCommand = 0xDD;
  static constexpr std::uint8_t kRestartCommand = 0xF4;
  static constexpr int kMaxWrites = 4;
  static constexpr std::uint32_t kChallengeWaitMs = 800;

  // All references must outlive the writer. params: the program's
  // parameters (without the program name).
  RegionWriter(link::Exchange& ex, isp_proto::BootLoader& boot, components::TVTStatus& status,
               ResponseFunction response, std::vector<std::string> params);

  // After the region read: text and letter are what the read gave (the
  // version line's region text, the exit code's letter) and are replaced
  // by every read after a write. false ends the update: a failed read
  // (StopFlag clear: the caller reports the module as incorrect) or a stop
  // or the fifth attempt (StopFlag set: this writer has already restarted
  // the device and reported the error).
  bool Write(std::string& text, std::uint32_t& letter);

  // The module's last challenge; it persists between the updates of one
  // run of the tool.
  std::uint32_t Challenge = 0;
  // Writes sent during the last Write.
  int Writes() const { return writes_; }

 private:
  bool ReadAgain(std::string& text, std::uint32_t& letter);

  link::Exchange& ex_;
  isp_proto::BootLoader& boot_;
  components::TVTStatus& status_;
  ResponseFunction response_;
  std::vector<std::string> params_;
  int writes_ = 0;
};

}  // namespace isp::update
