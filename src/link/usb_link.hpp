// The USB HID link as the command exchange uses it: whether a device is
// selected, and one command written as output reports. The HID side (device
// list, selection, re-arrival, input reports) implements it.
#pragma once

#include "common/bytestr.hpp"

namespace isp::link {

class UsbLink {
 public:
  virtual ~UsbLink() = default;

  // true while a device is selected (commands go to it).
  virtual bool DeviceSelected() const = 0;
  // Writes one command to the selected device: 64-byte chunked reports for
  // the chunked devices (with the link's boot framing and one-shot length
  // marker), a single report of the device's output-report length for the
  // others. A failed report write adds the status line
  // "WRITE ERROR: <system text> (<code in hex>)"; the remaining chunks are
  // still written. Called only while a device is selected; the caller has
  // already emptied the USB input buffer.
  virtual void SendTransfer(const ByteStr& payload) = 0;
};

// A USB link with no device: for programs and tests that use serial ports
// only. USB commands are dropped and their answer waits time out.
class NoUsbLink final : public UsbLink {
 public:
  bool DeviceSelected() const override { return false; }
  void SendTransfer(const ByteStr&) override {}
};

}  // namespace isp::link
