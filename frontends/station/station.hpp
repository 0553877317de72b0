// The station: starts one isp-cli child per port, reads their events,
// shows every device, stops them safely on Ctrl+C, watches for ports that
// come and go, and ends with a summary, a record and an exit status.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child.hpp"
#include "device_row.hpp"
#include "options.hpp"
#include "platform/clock.hpp"
#include "render.hpp"

namespace isp::station {

// Where the station writes: the terminal screen, plain lines, or JSON.
struct StationOutput {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool terminal = false;  // `out` is a terminal: lines redrawn in place
  Colours colours;
  int outFd = 1;
};

struct StationSetup {
  StationOptions options;
  std::string defaultCli;
  std::string version;
  std::string host;
  std::uint16_t vendorId = 0;
  // Arguments every child gets first (e.g. --product-data FILE).
  std::vector<std::string> childPrefix;
};

class Station {
 public:
  Station(StationSetup setup, StationOutput output, platform::Clock& clock);
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // Runs until every device has ended (watch mode: until Ctrl+C or
  // SIGTERM and every child has ended). Returns the exit status.
  int Run();

 private:
  struct Slot {
    DeviceRow row;
    std::string cli;
    std::optional<Child> child;
    bool usbHid = false;
    std::string usbSerial;       // selects the USB device in its isp-cli
    bool stopAsked = false;      // SIGINT sent
    bool terminateSent = false;  // SIGTERM sent
    std::optional<std::uint64_t> reapedMs;
    int exitStatus = -1;
    int exitSignal = 0;
    std::string lastPlain;
    bool shown = true;  // on the screen (watch: until unplugged)
    std::int64_t unixStartMs = 0;
  };
  struct Watched {
    std::string port;
    std::string cli;
    std::optional<std::size_t> slot;  // the last run on this port
    std::optional<std::uint64_t> absentSinceMs;
    bool unplugged = true;  // may be updated when it is there
    bool present = false;
  };

  // A USB device (usbHid) is updated by its serial number; one without a
  // serial number cannot be told apart from another and is not started.
  void AddPort(const std::string& port, const std::string& cli, bool usbHid,
               const std::string& usbSerial = {});
  void StartWaiting();
  void Start(Slot& s);
  void ReadChild(Slot& s);
  void Reap();
  void FinishIfEnded(Slot& s);
  void Interrupt(bool hard);
  void ScanWatched();
  std::uint64_t NextWakeMs() const;
  std::optional<std::uint64_t> SettleDueMs(const Watched& w) const;
  bool AllEnded() const;
  std::size_t Running() const;

  void Changed(Slot& s);
  void Notice(const std::string& text);
  void Redraw(bool force);
  void EmitJson(std::vector<std::pair<std::string, Json>> members);
  void ForwardEvent(const Slot& s, const std::string& line);
  void WriteRecord(const Slot& s);
  std::string CliFor(const std::string& given) const;

  StationSetup setup_;
  StationOutput out_;
  platform::Clock& clock_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Watched> watched_;
  int signalFd_ = -1;
  int inotifyFd_ = -1;
  int interruptStage_ = 0;
  std::uint64_t nextScanMs_ = 0;
  std::uint64_t lastDrawMs_ = 0;
  bool dirty_ = false;
  std::size_t drawnLines_ = 0;
  std::uint64_t startMs_ = 0;
};

}  // namespace isp::station
