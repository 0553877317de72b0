/*
 * Runs one child process per port from a single poll loop and turns what the children print into
 * screen lines, plain lines or JSON. Ports enter as slots through AddPort, StartWaiting starts
 * them up to the parallel limit, ReadChild feeds their events into the row, and Reap followed by
 * FinishIfEnded closes the row. In watch mode ScanWatched adds a new slot when a port comes back.
 * Slots are appended and not removed, so an index or a Slot pointer stays valid for the whole run.
 * Signals arrive through a descriptor in the same loop, so Interrupt runs between the other steps
 * and not inside a signal handler.
 */
#include "station.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "targets.hpp"

namespace isp::station {

namespace {

constexpr std::uint64_t kDrawMs = 100;  // screen redraws at most this often
// A child's output normally ends with the child; if a descendant kept the
// pipe open, the row ends this long after the child did.
constexpr std::uint64_t kOutputGraceMs = 2000;
// Used when the terminal does not tell its size or reports zero columns.
constexpr std::size_t kDefaultWidth = 100;
constexpr const char* kUsbHidNotUpdated =
    "not updated: the USB device reports no serial number, so its run could not be told "
    "which device to update; update it alone with isp-cli";

// Wall-clock time, for the record only; every interval and deadline here is measured with clock_
// instead.
std::int64_t UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waiting and Running rows are not finished; a row that never got a child counts as finished, so
// it cannot hold up the end of the run.
bool Finished(const DeviceRow& r) {
  return r.state == RowState::Done || r.state == RowState::NotStarted;
}

}  // namespace

// The signals must be blocked before the descriptor can deliver them, otherwise SIGINT and SIGTERM
// would still have their default effect and end the station with its children running.
Station::Station(StationSetup setup, StationOutput output, platform::Clock& clock)
    : setup_(std::move(setup)), out_(output), clock_(clock) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // SIGCHLD is taken to wake the poll when a child ends, even if its output pipes stay open and
  // silent.
  sigaddset(&set, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  signalFd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  startMs_ = clock_.NowMs();
  // Watching "every USB-serial adapter": their device nodes come and go.
  StationOptions& o = setup_.options;
  // The adapters become ordinary glob targets here, so that Run and ScanWatched need no special
  // case for them. Without watch mode, Run calls ScanAll instead.
  if (o.watch && o.all) {
    for (const char* prefix : {"ttyUSB", "ttyACM"})
      o.targets.push_back({(std::filesystem::path(o.devRoot) / prefix).string() + "*", o.allCli});
  }
}

Station::~Station() {
  if (signalFd_ >= 0) ::close(signalFd_);
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
}

std::string Station::CliFor(const std::string& given) const {
  return given.empty() ? setup_.defaultCli : given;
}

// Queues a port but starts nothing; StartWaiting does that. A row that can never start is closed
// here, with its record and its "end" event, because no later step would visit it.
void Station::AddPort(const std::string& port, const std::string& cli, bool usbHid,
                      const std::string& usbSerial) {
  auto s = std::make_unique<Slot>();
  s->row.port = port;
  s->cli = CliFor(cli);
  s->usbHid = usbHid;
  s->usbSerial = usbSerial;
  const bool unselectable = usbHid && usbSerial.empty();
  // An interrupted station accepts the row but ends it at once, so it still appears in the summary
  // and counts in the exit status.
  if (unselectable || interruptStage_ > 0) {
    s->row.state = RowState::NotStarted;
    s->row.status = status::kFailed;
    s->row.reason = unselectable ? kUsbHidNotUpdated : "not started: the station was interrupted";
  }
  slots_.push_back(std::move(s));
  Slot& added = *slots_.back();
  if (Finished(added.row)) {
    WriteRecord(added);
    EmitJson({{"event", Json::String("end")},
              {"port", Json::String(port)},
              {"status", Json::Number(added.row.status)},
              {"result", Json::String(ResultWord(added.row))},
              {"reason", Json::String(added.row.reason)}});
  }
  Changed(added);
}

std::size_t Station::Running() const {
  std::size_t n = 0;
  for (const auto& s : slots_)
    if (s->row.state == RowState::Running) ++n;
  return n;
}

// True for an empty list as well, so a run that found no port leaves the loop in Run immediately.
bool Station::AllEnded() const {
  for (const auto& s : slots_)
    if (!Finished(s->row)) return false;
  return true;
}

// Goes through the slots in the order they were added. With a limit of 2 and five waiting rows,
// the first two start and the third makes it return; each later call fills the places that ended
// children have freed.
void Station::StartWaiting() {
  for (auto& s : slots_) {
    if (s->row.state != RowState::Waiting) continue;
    // Checked before the parallel limit, so that after an interrupt all waiting rows are closed in
    // one pass even while children still occupy every place.
    if (interruptStage_ > 0) {
      s->row.state = RowState::NotStarted;
      s->row.status = status::kFailed;
      s->row.reason = "not started: the station was interrupted";
      WriteRecord(*s);
      Changed(*s);
      continue;
    }
    // Counted anew for each row: a row whose start failed is not Running, so the next one gets its
    // place in the same pass.
    if (Running() >= setup_.options.maxParallel) return;
    Start(*s);
  }
}

// Builds the command line in a fixed order: program, common prefix, --json, the user's options,
// the USB selection, then the port, mode and parameters. The row leaves this method either Running
// with a child or NotStarted with a reason, never Waiting, so StartWaiting does not try it twice.
void Station::Start(Slot& s) {
  const StationOptions& o = setup_.options;
  std::vector<std::string> argv{s.cli};
  for (const std::string& a : setup_.childPrefix) argv.push_back(a);
  argv.push_back("--json");
  for (const std::string& a : o.cliArgs) argv.push_back(a);
  // A real USB device: its run is told which one by its serial number.
  if (s.usbHid) argv.push_back("--usb=" + s.usbSerial);
  // By the usual convention this ends the options, so a port or parameter that begins with a dash
  // is not taken for one.
  argv.push_back("--");
  std::vector<std::string> env;
  if (s.usbHid) {
    env.push_back("ISP_HID_SOCKET");
    argv.push_back("USB");
  } else if (s.row.port.rfind(kUsbPrefix, 0) == 0) {
    // The simulated USB devices of one socket; the port parameter only
    // starts the run (it is not used over USB).
    env.push_back("ISP_HID_SOCKET=" + s.row.port.substr(std::strlen(kUsbPrefix)));
    argv.push_back("1");
  } else {
    // A serial port never reaches the simulated USB devices of another row.
    env.push_back("ISP_HID_SOCKET");
    argv.push_back(s.row.port);
  }
  argv.push_back(o.mode);
  for (const std::string& p : o.params) argv.push_back(p);

  // Both times are taken before the start, so a failed start has them too; its end is set equal to
  // its beginning, which gives a duration of zero.
  s.row.startedMs = clock_.NowMs();
  s.unixStartMs = UnixMs();
  std::string error;
  std::optional<Child> c = Child::Start(argv, env, error);
  if (!c) {
    s.row.state = RowState::NotStarted;
    s.row.status = status::kFailed;
    s.row.reason = error;
    s.row.endedMs = s.row.startedMs;
    WriteRecord(s);
    EmitJson({{"event", Json::String("end")},
              {"port", Json::String(s.row.port)},
              {"status", Json::Number(s.row.status)},
              {"result", Json::String(ResultWord(s.row))},
              {"reason", Json::String(s.row.reason)}});
    Changed(s);
    return;
  }
  s.row.pid = c->pid();
  s.row.state = RowState::Running;
  s.child = std::move(c);
  EmitJson({{"event", Json::String("start")},
            {"port", Json::String(s.row.port)},
            {"pid", Json::Number(s.row.pid)},
            {"cli", Json::String(s.cli)}});
  Changed(s);
}

// Takes whatever the child has written so far, updates the row line by line and passes each line
// on in JSON mode. The error output is collected in the child, where FinishRow gets it at the end.
// Does nothing once the child has been released.
void Station::ReadChild(Slot& s) {
  if (!s.child) return;
  for (const std::string& line : s.child->ReadLines()) {
    ApplyEventLine(s.row, line);
    ForwardEvent(s, line);
  }
  s.child->ReadErrors();
  Changed(s);
}

// Only notes how and when a child ended; the row stays Running because its pipes may still hold
// events. Every child is asked, since several SIGCHLD signals can merge into one.
void Station::Reap() {
  for (auto& sp : slots_) {
    Slot& s = *sp;
    // A child is collected once; reapedMs marks that and also starts the grace time for its
    // output.
    if (!s.child || s.reapedMs) continue;
    int st = -1, sig = 0;
    if (s.child->Reap(st, sig)) {
      s.exitStatus = st;
      s.exitSignal = sig;
      s.reapedMs = clock_.NowMs();
    }
  }
}

// Closes a row after two conditions: the child was reaped, and its output has ended or the grace
// time is over. With a pipe kept open and the child reaped at 10,000 ms, calls return early until
// 12,000 ms and then finish the row with what was read.
void Station::FinishIfEnded(Slot& s) {
  if (!s.child || !s.reapedMs || s.row.state != RowState::Running) return;
  // The last events, often the result itself, may have arrived after the poll; they must be in the
  // row before FinishRow judges it.
  ReadChild(s);
  if (!s.child->OutputEnded() && clock_.NowMs() - *s.reapedMs < kOutputGraceMs) return;
  FinishRow(s.row, s.exitStatus, s.exitSignal, clock_.NowMs(), s.child->errors());
  // Released only after FinishRow has used its error text. From here the poll list leaves this
  // slot out, and the row is no longer Running, so a second call does nothing.
  s.child.reset();
  WriteRecord(s);
  std::vector<std::pair<std::string, Json>> m{
      {"event", Json::String("end")},
      {"port", Json::String(s.row.port)},
      {"status", Json::Number(s.row.status)},
      {"result", Json::String(ResultWord(s.row))},
      {"reason", Json::String(s.row.reason)},
      {"device", Json::String(s.row.device)},
      {"before", Json::String(s.row.before)},
      {"after", Json::String(s.row.after)},
      {"region", s.row.region ? Json::String(*s.row.region) : Json::Null()}};
  EmitJson(std::move(m));
  Changed(s);
}

// The first SIGINT sets stage 1 and sends SIGINT to the children; another one, or SIGTERM at any
// time, sets stage 2 and sends them SIGTERM. A row that is writing gets no signal in either stage
// and is only named in the notice. The stage never goes back, and it also keeps new rows from
// starting.
void Station::Interrupt(bool hard) {
  const bool second = hard || interruptStage_ >= 1;
  interruptStage_ = second ? 2 : 1;
  std::vector<std::string> writing, stopped;
  for (auto& sp : slots_) {
    Slot& s = *sp;
    // A reaped child is skipped because its process id no longer belongs to it, although its row
    // may still be Running.
    if (s.row.state != RowState::Running || !s.child || s.reapedMs) continue;
    // The latest events decide: a child that has just begun to write says
    // so before it is looked at.
    ReadChild(s);
    if (s.row.writing) {
      writing.push_back(s.row.port);
      continue;
    }
    if (second) {
      // The two flags are separate, so a child that was already asked to stop still gets SIGTERM,
      // but each signal goes to it once at most.
      if (!s.terminateSent) s.child->Signal(SIGTERM);
      s.terminateSent = true;
    } else {
      if (!s.stopAsked) s.child->Signal(SIGINT);
      s.stopAsked = true;
    }
    stopped.push_back(s.row.port);
  }
  StartWaiting();  // the waiting rows end as not started
  std::string text = second ? "Ending the devices that are not being written"
                            : "Stopping the devices that are not being written";
  if (!stopped.empty()) {
    text += " (";
    for (std::size_t k = 0; k < stopped.size(); ++k) text += (k ? ", " : "") + stopped[k];
    text += ")";
  }
  text += ".";
  if (!writing.empty()) {
    text += " Still running, being written (never stopped, they finish first): ";
    for (std::size_t k = 0; k < writing.size(); ++k) text += (k ? ", " : "") + writing[k];
    text += ".";
  }
  if (!second) text += " Ctrl+C again ends the others at once.";
  Notice(text);
  std::vector<Json> w;
  for (const std::string& p : writing) w.push_back(Json::String(p));
  EmitJson({{"event", Json::String("interrupt")},
            {"action", Json::String(second ? "end" : "stop")},
            {"writing", Json::Array(std::move(w))}});
}

// Compares the watched ports with the file system, closes the ones that were unplugged and queues
// the ones that came back. A new port begins as unplugged, so if it is present it gets its first
// row in this same pass.
void Station::ScanWatched() {
  const std::uint64_t now = clock_.NowMs();
  // New ports of the patterns.
  for (const TargetSpec& t : setup_.options.targets) {
    for (const std::string& p : ExpandPattern(t.pattern, true)) {
      const bool known = std::any_of(watched_.begin(), watched_.end(),
                                     [&](const Watched& w) { return w.port == p; });
      if (!known) watched_.push_back({p, t.cli, std::nullopt, std::nullopt, true, false});
    }
  }
  for (Watched& w : watched_) {
    w.present = PortPresent(w.port);
    Slot* last = w.slot ? slots_[*w.slot].get() : nullptr;
    if (w.present) {
      // Being seen once resets the absence. With a settling time of 3,000 ms, a port missing from
      // 5,000 ms and back at 7,000 ms is not unplugged and is therefore not updated again.
      w.absentSinceMs.reset();
    } else if (!w.absentSinceMs) {
      w.absentSinceMs = now;
    }
    const bool lastEnded = last == nullptr || Finished(last->row);
    // Unplugged: away for the settling time once its run has ended (a
    // device that restarts after its update is away only for a moment).
    if (!w.unplugged && lastEnded && w.absentSinceMs &&
        now - *w.absentSinceMs >= setup_.options.settleMs) {
      w.unplugged = true;
      if (last != nullptr) {
        // The old row leaves the screen but stays in slots_, so the summary still lists it.
        last->row.gone = true;
        last->shown = false;
        if (!out_.terminal && !setup_.options.json) {
          std::fprintf(out_.out, "%s: unplugged\n", w.port.c_str());
          std::fflush(out_.out);
        }
        EmitJson({{"event", Json::String("gone")}, {"port", Json::String(w.port)}});
        dirty_ = true;
      }
    }
    // A port that simply stays plugged in after its run has unplugged == false and is left alone;
    // without this condition the same device would be updated over and over.
    if (w.present && w.unplugged && lastEnded && interruptStage_ == 0) {
      w.unplugged = false;
      AddPort(w.port, w.cli, false);
      // AddPort appends, so the new row is the last one. The index links the port to its latest
      // run and replaces the earlier one.
      w.slot = slots_.size() - 1;
    }
  }
  StartWaiting();
}

// The earliest moment at which something must happen without any descriptor becoming ready: a
// delayed redraw, the next scan, a settling time or the end of an output grace time. UINT64_MAX
// means there is none and the poll may wait without limit.
std::uint64_t Station::NextWakeMs() const {
  std::uint64_t next = UINT64_MAX;
  if (dirty_ && out_.terminal && !setup_.options.json) next = lastDrawMs_ + kDrawMs;
  if (setup_.options.watch) {
    next = std::min(next, nextScanMs_);
    for (const Watched& w : watched_)
      if (const auto due = SettleDueMs(w)) next = std::min(next, *due);
  }
  for (const auto& s : slots_)
    if (s->reapedMs && s->row.state == RowState::Running)
      next = std::min(next, *s->reapedMs + kOutputGraceMs);
  return next;
}

// When an absent port will count as unplugged, or nothing if it cannot at present. NextWakeMs uses
// it to wake in time and Run to decide on a scan, so its conditions must match those in
// ScanWatched.
std::optional<std::uint64_t> Station::SettleDueMs(const Watched& w) const {
  // Only a port whose run has ended can become unplugged; while its child
  // runs, the child itself notices the port going.
  if (!w.absentSinceMs || w.unplugged) return std::nullopt;
  if (w.slot && !Finished(slots_[*w.slot]->row)) return std::nullopt;
  return *w.absentSinceMs + setup_.options.settleMs;
}

// Fills the slots, then loops until all have ended; in watch mode an interrupt is needed as well.
// Within one turn the order is read, reap, finish, interrupt, start, draw, so an ended child is
// closed before an interrupt looks at the rows and its place is filled in the same turn.
int Station::Run() {
  const StationOptions& o = setup_.options;
  if (o.watch) {
    inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The notifications only make the station react faster. If they are not available, the scan
    // every pollMs still finds the ports.
    if (inotifyFd_ >= 0) {
      std::vector<std::string> dirs;
      for (const TargetSpec& t : o.targets) {
        std::string p = t.pattern.rfind(kUsbPrefix, 0) == 0 ? t.pattern.substr(4) : t.pattern;
        // The directory is watched and not the port, because the port may not exist yet. A bare
        // name has no parent path and is looked for in the current directory.
        std::string dir = std::filesystem::path(p).parent_path().string();
        if (dir.empty()) dir = ".";
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
      }
      for (const std::string& d : dirs)
        ::inotify_add_watch(inotifyFd_, d.c_str(),
                            IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB);
    }
    if (!out_.terminal && !o.json)
      std::fprintf(out_.out, "isp-station: watching for ports; Ctrl+C ends\n");
    std::fflush(out_.out);
    // Scans after the watches are set, so a port that appears in between is reported as an event
    // and not missed.
    ScanWatched();
    nextScanMs_ = clock_.NowMs() + o.pollMs;
  } else {
    for (const TargetSpec& t : o.targets) {
      const std::vector<std::string> ports = ExpandPattern(t.pattern, false);
      // Happens for globs only: a plain name is returned by ExpandPattern even if it does not
      // exist, and its child then reports the problem.
      if (ports.empty())
        std::fprintf(out_.err, "isp-station: no port matches %s\n", t.pattern.c_str());
      for (const std::string& p : ports) {
        const bool dup = std::any_of(slots_.begin(), slots_.end(),
                                     [&](const auto& s) { return s->row.port == p; });
        // The same port twice would be two children on one device.
        if (!dup) AddPort(p, t.cli, false);
      }
    }
    if (o.all) {
      const AllScan scan = ScanAll(o.sysRoot, o.devRoot, setup_.vendorId);
      for (const std::string& p : scan.serial) {
        const bool dup = std::any_of(slots_.begin(), slots_.end(),
                                     [&](const auto& s) { return s->row.port == p; });
        if (!dup) AddPort(p, o.allCli, false);
      }
      for (const UsbDevice& u : scan.usbHid)
        AddPort("usb-device " + u.name, o.allCli, true, u.serial);
    }
    StartWaiting();
  }
  Redraw(true);

  for (;;) {
    if (!o.watch && AllEnded()) break;
    if (o.watch && interruptStage_ > 0 && AllEnded()) break;

    // Built anew each turn, since children start and end. The signal descriptor is always first,
    // the inotify one second if it is open, and the children's follow.
    std::vector<pollfd> fds;
    fds.push_back({signalFd_, POLLIN, 0});
    if (inotifyFd_ >= 0) fds.push_back({inotifyFd_, POLLIN, 0});
    // Runs parallel to the children's part of fds; a child with both pipes open appears twice.
    // With inotify open, fds[3] belongs to owners[1].
    std::vector<Slot*> owners;
    for (auto& sp : slots_) {
      if (!sp->child) continue;
      if (sp->child->outFd() >= 0) {
        fds.push_back({sp->child->outFd(), POLLIN, 0});
        owners.push_back(sp.get());
      }
      if (sp->child->errFd() >= 0) {
        fds.push_back({sp->child->errFd(), POLLIN, 0});
        owners.push_back(sp.get());
      }
    }
    const std::uint64_t now = clock_.NowMs();
    const std::uint64_t wake = NextWakeMs();
    // With now at 5,000 and a wake time of 5,080 this gives 80; a time already past gives 0. The
    // limit of one minute keeps the value within an int, and an early wake does no harm because
    // the deadlines are worked out again.
    const int timeout =
        wake == UINT64_MAX
            ? -1
            : static_cast<int>(std::min<std::uint64_t>(wake > now ? wake - now : 0, 60'000));
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) break;

    bool hardInterrupt = false, softInterrupt = false;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      // Reads until the descriptor is empty. Several SIGINTs read in one turn count as one step,
      // and SIGCHLD needs no flag because Reap runs in every turn.
      while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGINT) softInterrupt = true;
        if (info.ssi_signo == SIGTERM) hardInterrupt = true;
      }
    }
    bool scan = false;
    std::size_t first = 1;
    if (inotifyFd_ >= 0) {
      if (fds[1].revents & POLLIN) {
        char buf[4096];
        // The events are thrown away: they only say that something changed, and ScanWatched looks
        // at the ports itself.
        while (::read(inotifyFd_, buf, sizeof buf) > 0) {
        }
        scan = true;
      }
      first = 2;
    }
    for (std::size_t k = first; k < fds.size(); ++k)
      if (fds[k].revents != 0) ReadChild(*owners[k - first]);
    Reap();
    for (auto& sp : slots_) FinishIfEnded(*sp);
    if (softInterrupt || hardInterrupt) Interrupt(hardInterrupt);
    if (o.watch && (scan || clock_.NowMs() >= nextScanMs_ ||
                    std::any_of(watched_.begin(), watched_.end(), [&](const Watched& w) {
                      const auto due = SettleDueMs(w);
                      return due && clock_.NowMs() >= *due;
                    }))) {
      ScanWatched();
      nextScanMs_ = clock_.NowMs() + o.pollMs;
    } else {
      // ScanWatched ends with the same call, so waiting rows get their chance in every turn.
      StartWaiting();
    }
    Redraw(false);
  }

  // Forced, because the last change may have been held back by the redraw limit.
  Redraw(true);
  std::vector<DeviceRow> rows;
  for (const auto& s : slots_) rows.push_back(s->row);
  const int exit = StationExitStatus(rows);
  // In JSON mode the standard output carries JSON lines only, so the table and the exit status
  // line go to the error output.
  if (o.json) {
    int updated = 0, same = 0, failed = 0;
    for (const DeviceRow& r : rows) {
      if (r.status == status::kUpdated)
        ++updated;
      else if (r.status == status::kAlreadyEqual)
        ++same;
      else
        ++failed;
    }
    EmitJson({{"event", Json::String("summary")},
              {"updated", Json::Number(updated)},
              {"same", Json::Number(same)},
              {"failed", Json::Number(failed)},
              {"exitStatus", Json::Number(exit)}});
    std::fputs(SummaryText(rows).c_str(), out_.err);
  } else {
    std::fputs("\n", out_.out);
    std::fputs(SummaryText(rows).c_str(), out_.out);
  }
  std::fprintf(o.json ? out_.err : out_.out, "isp-station: exit status %d\n", exit);
  std::fflush(out_.out);
  return exit;
}

// To be called after every change to a row. On a terminal it only marks the screen as outdated and
// Redraw does the rest; without one it prints the plain line, unless that is empty or the same as
// the last one.
void Station::Changed(Slot& s) {
  dirty_ = true;
  if (setup_.options.json || out_.terminal) return;
  const std::string line = PlainLine(s.row);
  if (line.empty() || line == s.lastPlain) return;
  s.lastPlain = line;
  std::fprintf(out_.out, "%s\n", line.c_str());
  std::fflush(out_.out);
}

void Station::Notice(const std::string& text) {
  if (setup_.options.json) {
    std::fprintf(out_.err, "isp-station: %s\n", text.c_str());
    return;
  }
  if (out_.terminal) {
    // The notice goes above the device lines, which are drawn again below.
    if (drawnLines_ > 0) std::fprintf(out_.out, "\x1b[%zuA\r\x1b[J", drawnLines_);
    // The old frame is erased, so the next one must not move the cursor up, or it would overwrite
    // the notice.
    drawnLines_ = 0;
    std::fprintf(out_.out, "%s\n", text.c_str());
    Redraw(true);
    return;
  }
  std::fprintf(out_.out, "isp-station: %s\n", text.c_str());
  std::fflush(out_.out);
}

// Draws the whole frame over the previous one. A call that comes too early leaves dirty_ set, and
// NextWakeMs then wakes the loop when the interval has passed, so the change is not lost.
void Station::Redraw(bool force) {
  if (setup_.options.json || !out_.terminal) return;
  const std::uint64_t now = clock_.NowMs();
  if (!force && (!dirty_ || now - lastDrawMs_ < kDrawMs)) return;
  dirty_ = false;
  lastDrawMs_ = now;
  std::size_t width = kDefaultWidth;
  winsize ws{};
  if (::ioctl(out_.outFd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width = ws.ws_col;
  std::size_t portWidth = 4;
  std::size_t running = 0, shown = 0;
  for (const auto& s : slots_) {
    if (!s->shown) continue;
    portWidth = std::max(portWidth, s->row.port.size());
    if (s->row.state == RowState::Running) ++running;
    ++shown;
  }
  std::string frame;
  // Goes back to the header of the last frame. Three shown devices make four lines, so the cursor
  // moves up four.
  if (drawnLines_ > 0) frame += "\x1b[" + std::to_string(drawnLines_) + "A";
  std::string header = "isp-station: " + std::to_string(running) + " running";
  if (setup_.options.watch) header += ", watching for ports";
  if (interruptStage_ > 0) header += ", interrupted";
  // One column stays free so that a line does not wrap; a wrapped line would make drawnLines_ too
  // small and the next frame would start too low.
  frame += "\r\x1b[2K" + header.substr(0, width - 1) + "\n";
  for (const auto& s : slots_) {
    if (!s->shown) continue;
    frame += "\r\x1b[2K" + ScreenLine(s->row, width - 1, out_.colours, portWidth) + "\n";
  }
  // Lines of devices no longer shown are cleared below.
  frame += "\x1b[J";
  drawnLines_ = shown + 1;
  std::fputs(frame.c_str(), out_.out);
  std::fflush(out_.out);
}

// Writes one event of the station itself, with its source first and the time since the start last,
// in seconds cut to milliseconds: 1,500 ms gives 1.5. Flushed per line so that a reader gets it at
// once.
void Station::EmitJson(std::vector<std::pair<std::string, Json>> members) {
  if (!setup_.options.json) return;
  const double t = static_cast<double>(clock_.NowMs() - startMs_) / 1000.0;
  members.insert(members.begin(), {"source", Json::String("station")});
  members.emplace_back(
      "t", Json::Number(static_cast<double>(static_cast<std::int64_t>(t * 1000)) / 1000.0));
  std::fprintf(out_.out, "%s\n", Json::Object(std::move(members)).Dump().c_str());
  std::fflush(out_.out);
}

// Passes a child's line on with the port it came from. A JSON object keeps its members, with
// "port" renamed to "cli_port"; text that is no JSON object is wrapped as an "output" event, so
// each line written stays valid JSON.
void Station::ForwardEvent(const Slot& s, const std::string& line) {
  if (!setup_.options.json) return;
  std::optional<Json> ev = ParseJson(line);
  std::vector<std::pair<std::string, Json>> members{{"port", Json::String(s.row.port)},
                                                    {"source", Json::String("cli")}};
  if (ev && ev->IsObject()) {
    for (auto& [k, v] : ev->members()) {
      // The station's two tags keep their meaning; a member of the same
      // name is kept under another.
      if (k == "port" || k == "source")
        members.emplace_back("cli_" + k, std::move(v));
      else
        members.emplace_back(k, std::move(v));
    }
  } else {
    members.emplace_back("event", Json::String("output"));
    members.emplace_back("text", Json::String(line));
  }
  std::fprintf(out_.out, "%s\n", Json::Object(std::move(members)).Dump().c_str());
  std::fflush(out_.out);
}

// Called once per row, when it is finished. A failure is reported but changes neither the row nor
// the exit status.
void Station::WriteRecord(const Slot& s) {
  if (setup_.options.record.empty()) return;
  // A row that was never started has no start time (0) and gets the present time.
  RecordContext ctx{setup_.host, setup_.version, s.cli, s.unixStartMs ? s.unixStartMs : UnixMs()};
  const std::string line = RecordLine(s.row, ctx) + "\n";
  // One write of the whole line with O_APPEND: lines of several stations
  // writing one file do not mix.
  const int fd =
      ::open(setup_.options.record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(out_.err, "isp-station: cannot write the record %s: %s\n",
                 setup_.options.record.c_str(), std::strerror(errno));
    return;
  }
  const ssize_t n = ::write(fd, line.data(), line.size());
  if (n != static_cast<ssize_t>(line.size()))
    std::fprintf(out_.err, "isp-station: the record %s is incomplete\n",
                 setup_.options.record.c_str());
  ::close(fd);
}

}  // namespace isp::station
