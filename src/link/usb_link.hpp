// The USB HID link as the rest of the tool uses it: the device list, the
// selected device, the wait for a device to come back after it restarted
// into its boot loader, and one command written as output reports. The HID
// side (link/usb_hid.hpp) implements it; NoUsbLink stands in where a
// program or test has no USB.
#pragma once

#include <cstddef>
#include <string>

#include "common/bytestr.hpp"

namespace isp::link {

class UsbLink {
 public:
  virtual ~UsbLink() = default;

  // --- state shared by the entry dialogues, the update and the link -------
  // Chunked devices: wrap commands in the escaped frame (0xE1 first for
  // device codes 39 and 100), never scrambled.
  bool UsbBootFraming = false;
  // One-shot: the next chunked transfer carries 0xFF 0xFF instead of its
  // length; the transfer clears it.
  bool UsbLengthMarker = false;
  // Set while the update waits for the selected device to come back after
  // a re-enumeration; an arrival with the remembered name selects it again
  // and clears the flag. While it is set the selected device leaving the
  // bus is the awaited restart: it is released without a stop.
  bool AwaitRearrival = false;

  // true while a device is selected (commands go to it).
  virtual bool DeviceSelected() const = 0;
  // Writes one command to the selected device: 64-byte chunked reports for
  // the chunked devices (with the boot framing and the one-shot length
  // marker above), a single report of the device's output-report length for
  // the others. A failed report write adds the status line
  // "WRITE ERROR: <system text> (<code in hex>)"; the remaining chunks are
  // still written. Called only while a device is selected; the caller has
  // already emptied the USB input buffer.
  virtual void SendTransfer(const ByteStr& payload) = 0;

  // --- the device list and the selection ----------------------------------
  // Devices of the current firmware's kind that are attached now (the list
  // the window shows). The list follows arrivals and removals by itself.
  virtual std::size_t ListedCount() const { return 0; }
  // The full name of list entry i (tag " = " description).
  virtual std::string ListedName(std::size_t /*i*/) const { return {}; }
  // Makes list entry i the selected device (the list's double click or
  // Enter) and remembers its name; false when there is no such entry.
  virtual bool SelectListed(std::size_t /*i*/) { return false; }
  // Detaches and forgets the selected device (the name stays remembered
  // for a re-arrival).
  virtual void ReleaseSelection() {}
  // Rebuilds the list from the devices attached now.
  virtual void RebuildList() {}
};

// A USB link with no device: for programs and tests that use serial ports
// only. USB commands are dropped and their answer waits time out.
class NoUsbLink final : public UsbLink {
 public:
  bool DeviceSelected() const override { return false; }
  void SendTransfer(const ByteStr&) override {}
};

}  // namespace isp::link
