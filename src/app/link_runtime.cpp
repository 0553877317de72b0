/*
 * Ties the link objects to the application's window, stop state and update procedure. The exchange
 * is given a SyncingUi instead of the real UI port, so each message pump inside a wait also
 * refreshes the link context, polls USB and checks the serial line. SyncedUpdate wraps the update
 * procedure for the same refresh around a run. USB events travel the other way, through hooks that
 * write to the form. The form's callbacks capture the runtime, so the destructor clears them.
 */
#include "app/link_runtime.hpp"

#include "link/link_data.hpp"

namespace isp::app {

class LinkRuntime::SyncingUi final : public platform::UiPort {
 public:
  SyncingUi(platform::UiPort& target, LinkRuntime& runtime) : target_(target), runtime_(runtime) {}

  platform::BoxAnswer ShowMessage(const platform::MessageBoxRequest& r) override {
    return target_.ShowMessage(r);
  }
  platform::ChoiceResult ShowChoice(const platform::ChoiceRequest& r) override {
    return target_.ShowChoice(r);
  }
  std::optional<std::string> ShowInput(const platform::InputRequest& r) override {
    return target_.ShowInput(r);
  }
  void ProcessMessages() override {
    target_.ProcessMessages();
    // The refresh follows the pump because handlers run by it may have changed a check box or the
    // device. USB events are then handled with the new values.
    runtime_.SyncLinkContext();
    runtime_.PollUsb();
    runtime_.WatchSerialLine();
  }
  std::uint32_t PumpDueInMs() const override { return target_.PumpDueInMs(); }
  int PumpWakeFd() const override { return target_.PumpWakeFd(); }
  void RequestTermination() override { target_.RequestTermination(); }
  bool TerminationRequested() const override { return target_.TerminationRequested(); }
  platform::ModalResult ShowModal(platform::Dialog& d) override { return target_.ShowModal(d); }
  void StartTimer(std::uint32_t ms, std::function<void()> tick) override {
    target_.StartTimer(ms, std::move(tick));
  }
  void StopTimer() override { target_.StopTimer(); }
  void SetTaskbarTitle(const std::string& title) override { target_.SetTaskbarTitle(title); }
  std::optional<platform::WorkArea> DesktopWorkArea() const override {
    return target_.DesktopWorkArea();
  }
  void RunMessageLoop() override { target_.RunMessageLoop(); }

 private:
  platform::UiPort& target_;
  LinkRuntime& runtime_;
};

class LinkRuntime::SyncedUpdate final : public UpdateProcedure {
 public:
  SyncedUpdate(UpdateProcedure& inner, LinkRuntime& runtime) : inner_(inner), runtime_(runtime) {}
  void Programowanie() override {
    runtime_.SyncLinkContext();
    // Reset for each run, while the form's PortVanished is reset once per Program command and so
    // survives the further passes of its loop.
    runtime_.portVanished_ = false;
    inner_.Programowanie();
    runtime_.SyncLinkContext();
    AdviseLatencyOnce();
  }

 private:
  // An adapter whose latency timer holds every answer back: said once per
  // program, after the run, on the status display.
  void AdviseLatencyOnce() {
    if (advised_) return;
    Application& app = runtime_.app_;
    // The block count is rounded down: a payload of 1,000 bytes counts as 7 blocks of 128.
    const std::string text = components::LatencyAdvice(
        app.serial().LastLatency(), app.firmware().PayloadLength() / kBlockBytes);
    // An empty text leaves advised_ unset, so a later run can still give the advice.
    if (text.empty()) return;
    advised_ = true;
    app.status().VTadd(text);
  }
  static constexpr std::size_t kBlockBytes = 128;
  bool advised_ = false;

  UpdateProcedure& inner_;
  LinkRuntime& runtime_;
};

void LinkRuntime::WatchSerialLine() {
  // The serial adapter unplugged during an update: every wait of the update
  // would otherwise run to its full length before the next step notices.
  // The wait in progress ends at the next polling step, as a time-out.
  if (portVanished_ || !app_.form().Updating() || app_.form().UsbDevice()) return;
  if (!app_.serial().LineGone()) return;
  // Latched for the rest of the run. Without it each later polling step would write the status
  // again and cut the countdown to 1 once more.
  portVanished_ = true;
  app_.form().PortVanished = true;
  app_.status().VTstatus("port gone", 4, components::attr::kError);
  // The wait's time-out falls due at the next step: the update takes the
  // path of a device that stopped answering, where its own checks of the
  // port (the comparison's "port gone") then speak.
  exchange_.SetCountdown(1);
}

LinkRuntime::LinkRuntime(Application& app, const ProductData& productData, platform::Clock& clock,
                         platform::HidBackend* hid)
    : app_(app),
      serialLink_(app.serial()),
      frames_(ctx_, serialLink_, usbInput_),
      scrambler_(link::LinkProductData::Load(productData).scrambleAddend),
      usbLink_(MakeUsbLink(productData, clock, hid)),
      ui_(std::make_unique<SyncingUi>(app.ui(), *this)),
      exchange_(ctx_, frames_, serialLink_, serialLink_, scrambler_, usbInput_, *usbLink_, *ui_,
                clock) {
  SyncLinkContext();
  // From here on stop requests go to the exchange. stop_ is a member of the runtime, so the
  // destructor has to put the application's own stop state back.
  app_.SetStopState(stop_);
  app_.form().OnKeepAlive = [this] {
    // The tick comes last so that it works with the current context and with USB events already
    // handled.
    SyncLinkContext();
    PollUsb();
    exchange_.KeepAliveTick();
  };
  ConnectUsb();
}

LinkRuntime::~LinkRuntime() {
  TispFORM& form = app_.form();
  form.OnReleaseHid = nullptr;
  form.OnHidDeviceChange = nullptr;
  form.OnHidListDoubleClick = nullptr;
  app_.form().OnKeepAlive = nullptr;
  app_.SetStopState(app_.localStop());
}

std::unique_ptr<link::UsbLink> LinkRuntime::MakeUsbLink(const ProductData& productData,
                                                        platform::Clock& clock,
                                                        platform::HidBackend* hid) {
  if (!hid) return std::make_unique<link::NoUsbLink>();
  auto usb = std::make_unique<link::UsbHid>(ctx_, usbInput_, *hid, clock,
                                            link::UsbProductData::Load(productData).vendorId);
  // A plain pointer beside the owning usbLink_, for the calls only UsbHid offers. It stays null
  // with NoUsbLink, which is what ConnectUsb and PollUsb test.
  usbHid_ = usb.get();
  return usb;
}

void LinkRuntime::ConnectUsb() {
  if (!usbHid_) return;
  link::UsbHidHooks hooks;
  hooks.present = [this](std::uint16_t code) { return app_.firmware().Profile.Present(code); };
  hooks.statusLine = [this](const std::string& text) { app_.status().VTadd(text); };
  // The selected device left the bus: the update stops as if the user had.
  hooks.removed = [this] { exchange_.UserStop(); };
  hooks.changed = [this] { ShowUsbState(); };
  usbHid_->SetHooks(std::move(hooks));

  TispFORM& form = app_.form();
  form.OnReleaseHid = [this] { usbHid_->ReleaseSelection(); };
  form.OnHidDeviceChange = [this] {
    // The device code may have changed since the last polling step, so the context is refreshed
    // before the list is rebuilt from it.
    SyncLinkContext();
    usbHid_->RebuildList();
  };
  form.OnHidListDoubleClick = [this] {
    TispFORM& f = app_.form();
    // itemIndex is empty when no row is marked; a double click then does nothing.
    if (!f.UsbDevice() || !f.LBhiddevs.itemIndex) return;
    usbHid_->SelectListed(*f.LBhiddevs.itemIndex);
  };
}

void LinkRuntime::ShowUsbState() {
  TispFORM& form = app_.form();
  std::vector<std::string> items;
  // Rows keep the link's own order, so a row number can be passed straight to SelectListed.
  for (std::size_t i = 0; i < usbHid_->ListedCount(); ++i) items.push_back(usbHid_->ListedName(i));
  if (items != form.LBhiddevs.items) {
    form.LBhiddevs.items = std::move(items);
    // The entries changed under the selection mark.
    form.LBhiddevs.itemIndex.reset();
  }
  form.SelectedHidName = usbHid_->SelectedHidName();
  // For a serial device this panel is left alone.
  if (ctx_.Usb()) form.StatusBar1[1].text = usbHid_->StatusBarText();
  if (form.OnChange) form.OnChange();
}

void LinkRuntime::PollUsb() {
  if (usbHid_) usbHid_->Poll();
}

void LinkRuntime::SetUpdateProcedure(UpdateProcedure& update) {
  // The wrapper keeps a reference, so update must outlive it. The previous wrapper is destroyed
  // here, so this must not be called from within a run.
  update_ = std::make_unique<SyncedUpdate>(update, *this);
  app_.SetUpdateProcedure(*update_);
}

void LinkRuntime::SyncLinkContext() {
  const firmware::FirmwareImages& fw = app_.firmware();
  const TISP_RS& rs = app_.portDialog();
  ctx_.deviceCode = fw.DeviceCode;
  ctx_.serialChosen = app_.state().SerialChosen;
  ctx_.rs485Group = fw.Profile.Rs485Group();
  ctx_.rs485Option = rs.CBrs485.checked;
  ctx_.directConnection = rs.CBdirectRS.checked;
  ctx_.orbitex2Expanders = rs.CBorbitex2expanders.checked;
}

}  // namespace isp::app
