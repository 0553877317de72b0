#include "platform/serial_win32.hpp"

#include <windows.h>
// needs windows.h first
#include <mmsystem.h>

#include <algorithm>
#include <array>
#include <cwctype>

#include "platform/clock.hpp"
#include "platform/text_win32.hpp"

namespace isp::platform {

namespace {

using win32::ErrorText;
using win32::Handle;

// The driver's queues, each way.
constexpr DWORD kQueueSize = 1024;

// Errors that say the device itself went away (a USB-serial adapter pulled
// out) rather than that one call failed.
bool DeviceGone(DWORD err) {
  switch (err) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_GEN_FAILURE:
    case ERROR_INVALID_HANDLE:
    case ERROR_FILE_NOT_FOUND:
      return true;
    default:
      return false;
  }
}

BYTE ParityCode(SerialParity p) {
  switch (p) {
    case SerialParity::Even:
      return EVENPARITY;
    case SerialParity::Odd:
      return ODDPARITY;
    case SerialParity::None:
      break;
  }
  return NOPARITY;
}

class WinSerialLine final : public SerialLine {
 public:
  WinSerialLine(HANDLE h, HANDLE claim)
      : h_(h),
        claim_(claim),
        readEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        writeEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        waitEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  ~WinSerialLine() override {
    // A pending event wait must end before its OVERLAPPED goes away.
    if (waitPending_) {
      ::SetCommMask(h_.get(), 0);
      ::CancelIo(h_.get());
      DWORD n = 0;
      ::GetOverlappedResult(h_.get(), &waitOv_, &n, TRUE);
    }
  }
  WinSerialLine(const WinSerialLine&) = delete;
  WinSerialLine& operator=(const WinSerialLine&) = delete;

  bool EventsReady() const {
    return readEvent_.valid() && writeEvent_.valid() && waitEvent_.valid();
  }
  HANDLE handle() const { return h_.get(); }

  bool Configure(const SerialLineSettings& settings) override {
    if (gone_ || settings.baud == 0) return false;
    // A phrase sent at one speed must leave the port before the switch to
    // the next (the driver's queue holds at most 1024 bytes: bounded).
    if (configured_) ::FlushFileBuffers(h_.get());
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = settings.baud;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;  // parity is sent as set, not checked; no error replacement
    // DTR and RTS stay where the program put them (a new configuration
    // must not pulse them).
    dcb.fDtrControl = dtr_ ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb.fRtsControl = rts_ ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    dcb.ByteSize = 8;
    dcb.Parity = ParityCode(settings.parity);
    dcb.StopBits = ONESTOPBIT;
    if (!::SetCommState(h_.get(), &dcb)) {
      if (DeviceGone(::GetLastError())) gone_ = true;
      return false;
    }
    baud_ = settings.baud;
    configured_ = true;
    return true;
  }

  bool ReadByte(std::uint8_t& out) override {
    if (gone_) return false;
    if (inPos_ < inLen_) {
      out = in_[inPos_++];
      return true;
    }
    const DWORD waiting = Waiting();
    if (waiting == 0) return false;
    // As many as are there, one call per answer instead of per byte; the
    // time-outs make the read return at once with what the driver holds.
    OVERLAPPED ov{};
    ov.hEvent = readEvent_.get();
    ::ResetEvent(ov.hEvent);
    DWORD n = 0;
    const DWORD want = std::min<DWORD>(waiting, static_cast<DWORD>(in_.size()));
    if (!::ReadFile(h_.get(), in_.data(), want, &n, &ov)) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_IO_PENDING || !Finish(ov, n, 1000)) {
        if (err != ERROR_IO_PENDING && DeviceGone(err)) gone_ = true;
        return false;
      }
    } else {
      ::GetOverlappedResult(h_.get(), &ov, &n, FALSE);
    }
    if (n == 0) return false;
    inLen_ = n;
    inPos_ = 1;
    out = in_[0];
    return true;
  }

  bool Write(std::span<const std::uint8_t> bytes) override {
    if (gone_) return false;
    if (bytes.empty()) return true;
    // Time for the bytes at the line speed (10 bits each, with margin) plus
    // two seconds; a device that never drains its queue cannot hang us.
    const std::uint64_t bound = 2000 + bytes.size() * 11000ull / baud_;
    OVERLAPPED ov{};
    ov.hEvent = writeEvent_.get();
    ::ResetEvent(ov.hEvent);
    DWORD n = 0;
    if (!::WriteFile(h_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, &ov)) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_IO_PENDING) {
        if (DeviceGone(err)) gone_ = true;
        return false;
      }
      if (!Finish(ov, n, static_cast<DWORD>(std::min<std::uint64_t>(bound, 600000)))) return false;
    } else {
      ::GetOverlappedResult(h_.get(), &ov, &n, FALSE);
    }
    return n == bytes.size();
  }

  bool WaitReadable(std::uint32_t ms) override {
    if (inPos_ < inLen_) return true;
    const ULONGLONG deadline = ::GetTickCount64() + std::min<std::uint32_t>(ms, 60000);
    auto left = [deadline] {
      const ULONGLONG now = ::GetTickCount64();
      return static_cast<DWORD>(now >= deadline ? 0 : deadline - now);
    };
    // A character event can be left over from bytes already read: a wait
    // that ends with nothing waiting goes on until the bound.
    while (!gone_) {
      if (Waiting() > 0) return true;
      if (gone_ || left() == 0) return false;
      // One event wait stays pending across calls: asking again costs no
      // system call until a byte arrives.
      if (!waitPending_) {
        waitOv_ = OVERLAPPED{};
        waitOv_.hEvent = waitEvent_.get();
        ::ResetEvent(waitOv_.hEvent);
        eventMask_ = 0;
        if (::WaitCommEvent(h_.get(), &eventMask_, &waitOv_)) continue;
        const DWORD err = ::GetLastError();
        if (err != ERROR_IO_PENDING) {
          if (DeviceGone(err)) {
            gone_ = true;
            break;
          }
          // No event wait from this driver: a timed pause, then a look.
          ::Sleep(std::min<DWORD>(left(), 1));
          continue;
        }
        waitPending_ = true;
      }
      if (::WaitForSingleObject(waitOv_.hEvent, left()) != WAIT_OBJECT_0) return Waiting() > 0;
      waitPending_ = false;
      DWORD n = 0;
      if (!::GetOverlappedResult(h_.get(), &waitOv_, &n, FALSE) && DeviceGone(::GetLastError()))
        gone_ = true;
    }
    // A gone line has nothing to wait on: let the bound pass without spinning.
    ::Sleep(left());
    return false;
  }

  void SetDtr(bool on) override {
    dtr_ = on;
    // Drivers without modem lines refuse; that is ignored.
    if (!gone_) (void)::EscapeCommFunction(h_.get(), on ? SETDTR : CLRDTR);
  }
  void SetRts(bool on) override {
    rts_ = on;
    if (!gone_) (void)::EscapeCommFunction(h_.get(), on ? SETRTS : CLRRTS);
  }

  bool GetCts() override {
    if (gone_) return false;
    DWORD status = 0;
    if (!::GetCommModemStatus(h_.get(), &status)) return false;
    return (status & MS_CTS_ON) != 0;
  }

  bool Gone() override {
    if (gone_) return true;
    if (inPos_ < inLen_) return false;
    (void)Waiting();
    return gone_;
  }

 private:
  // Bytes waiting in the driver's input queue; clears line errors
  // (framing, overrun, parity), which are otherwise ignored.
  DWORD Waiting() {
    DWORD errors = 0;
    COMSTAT stat{};
    if (!::ClearCommError(h_.get(), &errors, &stat)) {
      if (DeviceGone(::GetLastError())) gone_ = true;
      return 0;
    }
    return stat.cbInQue;
  }

  // Waits at most `ms` for an overlapped operation; cancels it past that.
  bool Finish(OVERLAPPED& ov, DWORD& n, DWORD ms) {
    if (::WaitForSingleObject(ov.hEvent, ms) != WAIT_OBJECT_0) {
      ::CancelIo(h_.get());
      ::GetOverlappedResult(h_.get(), &ov, &n, TRUE);
      return false;
    }
    if (!::GetOverlappedResult(h_.get(), &ov, &n, FALSE)) {
      if (DeviceGone(::GetLastError())) gone_ = true;
      return false;
    }
    return true;
  }

  Handle h_;
  Handle claim_;  // this program's claim on the port name (see Open)
  Handle readEvent_;
  Handle writeEvent_;
  Handle waitEvent_;
  OVERLAPPED waitOv_{};
  DWORD eventMask_ = 0;
  bool waitPending_ = false;
  std::uint32_t baud_ = 115200;
  bool configured_ = false;
  bool dtr_ = false;
  bool rts_ = false;
  bool gone_ = false;
  std::array<std::uint8_t, 256> in_{};
  std::size_t inPos_ = 0;
  std::size_t inLen_ = 0;
};

SerialOpenStatus StatusForError(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return SerialOpenStatus::NotFound;
    // A serial port another program holds reads as "access denied".
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return SerialOpenStatus::InUse;
    default:
      return SerialOpenStatus::Failed;
  }
}

}  // namespace

WinSerialBackend::WinSerialBackend(WinSerialConfig config) : config_(std::move(config)) {
  // Waits of a millisecond need the system timer at its finest step (the
  // default is 15.6 ms); given back when the backend goes.
  timerRaised_ = ::timeBeginPeriod(1) == TIMERR_NOERROR;
}

WinSerialBackend::~WinSerialBackend() {
  if (timerRaised_) ::timeEndPeriod(1);
}

std::vector<std::string> WinSerialBackend::ListPorts() {
  std::vector<std::string> names;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(config_.currentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE,
                      config_.registryKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return names;
  for (DWORD i = 0;; ++i) {
    std::array<wchar_t, 16384> valueName{};
    std::array<wchar_t, 1024> data{};
    DWORD nameLen = static_cast<DWORD>(valueName.size());
    DWORD dataBytes = static_cast<DWORD>((data.size() - 1) * sizeof(wchar_t));
    DWORD type = 0;
    const LONG r = ::RegEnumValueW(key, i, valueName.data(), &nameLen, nullptr, &type,
                                   reinterpret_cast<BYTE*>(data.data()), &dataBytes);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) continue;  // a value too long for a port name
    if (type != REG_SZ) continue;
    std::size_t len = dataBytes / sizeof(wchar_t);
    while (len > 0 && data[len - 1] == L'\0') --len;  // stored with or without its end
    if (len > 0) names.push_back(win32::Utf8(data.data(), static_cast<int>(len)));
  }
  ::RegCloseKey(key);
  return names;
}

bool WinSerialBackend::PortExists(const std::string& name) {
  const std::vector<std::string> names = ListPorts();
  return std::find(names.begin(), names.end(), name) != names.end();
}

SerialOpenResult WinSerialBackend::Open(const std::string& name) {
  SerialOpenResult r;
  if (name.empty()) {
    r.status = SerialOpenStatus::NotFound;
    r.error = "no device for this port name";
    return r;
  }
  r.path = name.find('\\') != std::string::npos ? name : "\\\\.\\" + name;
  // Serial drivers refuse a second open of a port, but not every one does
  // (Wine's does not): programs of this kind also claim the name, so that
  // two of them never share a line.
  std::wstring claimName = L"Local\\isp-serial-port-";
  for (wchar_t c : win32::Wide(r.path)) claimName += c == L'\\' ? L'_' : std::towupper(c);
  Handle claim(::CreateMutexW(nullptr, FALSE, claimName.c_str()));
  if (claim.valid() && ::GetLastError() == ERROR_ALREADY_EXISTS) {
    r.status = SerialOpenStatus::InUse;
    r.error = "the port is in use by another program";
    return r;
  }
  Handle h(::CreateFileW(win32::Wide(r.path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
  if (!h.valid()) {
    const DWORD err = ::GetLastError();
    r.status = StatusForError(err);
    r.error = ErrorText(err);
    return r;
  }
  // Refuses anything that is not a communications device (a file, a pipe).
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (::GetFileType(h.get()) != FILE_TYPE_CHAR || !::GetCommState(h.get(), &dcb)) {
    r.status = SerialOpenStatus::Failed;
    r.error = "not a serial port";
    return r;
  }
  ::SetupComm(h.get(), kQueueSize, kQueueSize);
  // Reads return at once with what the driver holds; writes are bounded by
  // the line's own wait.
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = MAXDWORD;
  if (!::SetCommTimeouts(h.get(), &t)) {
    const DWORD err = ::GetLastError();
    r.status = SerialOpenStatus::Failed;
    r.error = ErrorText(err);
    return r;
  }
  // Only arriving bytes wake a wait; what was queued before the open is
  // not this run's.
  ::SetCommMask(h.get(), EV_RXCHAR);
  ::PurgeComm(h.get(), PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
  auto line = std::make_unique<WinSerialLine>(h.Release(), claim.Release());
  if (!line->EventsReady()) {
    r.status = SerialOpenStatus::Failed;
    r.error = ErrorText(::GetLastError());
    return r;
  }
  r.line = std::move(line);
  r.status = SerialOpenStatus::Ok;
  return r;
}

std::optional<CommLineState> ReadCommLineState(SerialLine& line) {
  auto* win = dynamic_cast<WinSerialLine*>(&line);
  if (win == nullptr) return std::nullopt;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(win->handle(), &dcb)) return std::nullopt;
  CommLineState s;
  s.baud = dcb.BaudRate;
  s.parity = dcb.Parity == EVENPARITY  ? SerialParity::Even
             : dcb.Parity == ODDPARITY ? SerialParity::Odd
                                       : SerialParity::None;
  s.dataBits = dcb.ByteSize;
  s.stopBits = dcb.StopBits == ONESTOPBIT ? 1 : 2;
  s.binary = dcb.fBinary != 0;
  s.hardwareFlow = dcb.fOutxCtsFlow || dcb.fOutxDsrFlow ||
                   dcb.fDtrControl == DTR_CONTROL_HANDSHAKE ||
                   dcb.fRtsControl == RTS_CONTROL_HANDSHAKE;
  s.softwareFlow = dcb.fOutX || dcb.fInX;
  s.parityCheck = dcb.fParity != 0;
  return s;
}

}  // namespace isp::platform
