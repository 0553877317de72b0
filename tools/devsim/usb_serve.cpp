/*
 * Builds the simulated USB devices from the command line options, serves them on a socket until
 * the server ends, then writes the flash dumps and the transcript. Bad product data or a failed
 * listen returns at once; later failures only set the status, so the remaining files are still
 * attempted.
 */
#include "devsim/usb_serve.hpp"

#include <fstream>
#include <iostream>
#include <string>

#include "devsim/hid_socket_server.hpp"
#include "devsim/sim_hid.hpp"
#include "devsim/transcript.hpp"
#include "platform/clock.hpp"

namespace isp::devsim {

namespace {

int Fail(int status, const std::string& message) {
  std::cerr << "isp-devsim: " << message << "\n";
  return status;
}

bool WriteFile(const std::string& path, std::span<const std::uint8_t> data) {
  // A failed open leaves the stream in a failed state in which write does nothing, so the single
  // test at the end covers both steps.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

}  // namespace

int ServeUsb(const DevsimOptions& o, const ProductData& pd, const DeviceAccessCodes& codes,
             const DeviceProfile& profile, const std::optional<std::vector<std::uint8_t>>& image,
             int signalFd) {
  UsbSimData data;
  try {
    data = UsbSimData::Load(pd);
  } catch (const ProductDataError& e) {
    return Fail(2, e.what());
  }
  platform::MonotonicClock clock;
  SimHidBackend backend(clock);
  Transcript transcript;
  bool bootLoader = false;
  // The communicators 39 and 100 sit behind module 41 or 105: that module
  // is the USB device, the communicator (with the image) is behind it and
  // answers in the "W" form unless --ident says otherwise.
  const std::uint16_t code = profile.deviceCode;
  const bool communicator = code == 39 || code == 100;
  DeviceProfile usbProfile = profile;
  std::optional<DeviceProfile> module;
  if (o.usbModule) module = DeviceProfile{.deviceCode = *o.usbModule, .identForm = IdentForm::W};
  if (communicator) {
    // This replaces a module given in the options. The USB device in front gets a fresh profile
    // with just its code, 39 giving 41 and 100 giving 105.
    module = profile;
    if (module->identForm == IdentForm::Y) module->identForm = IdentForm::W;
    usbProfile = DeviceProfile{.deviceCode = static_cast<std::uint16_t>(code == 39 ? 41 : 105)};
  }
  for (std::uint32_t i = 0; i < o.usbDevices; ++i) {
    SimUsbOptions u = DefaultUsbOptions(usbProfile.deviceCode, data);
    const std::string n = std::to_string(i + 1);
    // A given serial ABC yields ABC, ABC-2, ABC-3, while the default for code 41 yields SIM41-1,
    // SIM41-2.
    if (o.usbSerial)
      u.serialNumber = i == 0 ? *o.usbSerial : *o.usbSerial + "-" + n;
    else
      u.serialNumber = "SIM" + std::to_string(usbProfile.deviceCode) + "-" + n;
    // A device whose running firmware takes no boot command starts in its
    // boot loader unless --state says otherwise.
    const DevsimState state =
        o.state.value_or(u.bootCommands.empty() ? DevsimState::BootLoader : DevsimState::Running);
    // The devices share one profile and one state option, so the value kept from the last one fits
    // the ready line for the whole set.
    u.startInBootLoader = bootLoader = state == DevsimState::BootLoader;
    if (o.usbOffBusMs) u.offBusUs = *o.usbOffBusMs * 1000;
    u.module = module;
    if (i == 0) {
      if (o.faults.unplugAtUs) u.unplugAtUs = backend.NowUs() + *o.faults.unplugAtUs;
      u.unplugAfterTransfers = o.unplugTransfers;
    }
    SimUsbDevice& d = backend.AddDevice(usbProfile, codes, u);
    // For a communicator the image, the faults and the transcript belong to the model behind the
    // module, not to the USB device in front.
    DeviceModel& m = communicator ? *d.Module() : d.Model();
    if (image) m.LoadFlash(*image);
    m.SetFaults(o.faults);
    if (i == 0 && !o.transcriptPath.empty()) m.SetTranscript(&transcript);
  }

  HidSocketServer server(backend);
  std::string error;
  if (!server.Listen(o.usbPath, error)) return Fail(1, error);
  // std::endl flushes, so a program waiting for this line sees it before Run blocks.
  std::cout << "isp-devsim: ready usb " << o.usbPath << " (" << o.usbDevices
            << (o.usbDevices == 1 ? " device, " : " devices, ")
            << (bootLoader ? "boot loader)" : "running firmware)") << std::endl;
  const HidSocketServer::End end = server.Run(signalFd, o.once);
  server.RemoveSocket();

  int status = 0;
  if (end == HidSocketServer::End::Failed) status = Fail(1, "the socket failed");
  // The dump is made even after a socket failure. With the path dump.bin the files are dump.bin,
  // dump.bin.2, dump.bin.3.
  if (!o.dumpPath.empty()) {
    for (std::size_t i = 0; i < backend.DeviceCount(); ++i) {
      const std::string path = i == 0 ? o.dumpPath : o.dumpPath + "." + std::to_string(i + 1);
      SimUsbDevice& d = backend.Device(i);
      if (!WriteFile(path, communicator ? d.Module()->Flash() : d.Model().Flash()))
        status = Fail(1, path + ": cannot write");
    }
  }
  if (!o.transcriptPath.empty()) {
    const std::string text = transcript.Text();
    if (!WriteFile(o.transcriptPath,
                   std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())))
      status = Fail(1, o.transcriptPath + ": cannot write");
  }
  return status;
}

}  // namespace isp::devsim
