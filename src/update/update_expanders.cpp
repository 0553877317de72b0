// The update sequence's side of the bus expanders: the panel route of the
// ISP-mode entry and the end of every run of an expander update.
//
// ExpanderIndex is kNoExpander when no expander update runs; the panel
// route then searches the bus and lets the user choose, and sets it to 0.
// The bus-wide panels write every chosen expander at once and end the
// update; the others update one chosen expander per run, with the run's
// TargetAddress set to it, and phase 13 stores its result and starts the
// next run until no chosen address is left. A run that fails short of
// phase 13 stores its failure and goes on with the next chosen expander as
// well: every chosen expander is tried and reported, and the update ends
// with 4 when any of them failed.
#include <algorithm>

#include "app/run_state.hpp"
#include "update/update_sequence.hpp"

namespace isp::update {

namespace {

constexpr std::uint16_t kExpanderEnd = 1024;
constexpr std::uint16_t kLastExpander = 1023;

}  // namespace

void UpdateSequence::PanelRoute() {
  const firmware::DevCode panel = Code();
  expanderInRun_ = false;
  if (ExpanderIndex >= kExpanderEnd) {
    expanders_.SlowMode = app_.portDialog().CBslow.checked;
    expanders_.showList = [this, panel](std::vector<isp_proto::ExpanderItem>& items) {
      std::vector<app::CheckListItem> entries;
      for (const isp_proto::ExpanderItem& i : items)
        entries.push_back({i.text, i.enabled, i.checked});
      // A bus that looks up to date by the versions the list compares: an
      // unattended one-by-one update still takes every expander it can,
      // and each run compares the whole image ("the same", or written when
      // it differs), restarts the expander and reports it, instead of
      // cancelling the list and leaving the expanders in their boot
      // loaders.
      const bool noneChecked = std::none_of(entries.begin(), entries.end(),
                                            [](const auto& e) { return e.enabled && e.checked; });
      if (state_.Unattended && noneChecked && !isp_proto::ExpanderBus::BusWide(panel))
        for (auto& e : entries) e.checked = e.enabled;
      app::TISP_EXP& dialog = app_.expanderDialog();
      dialog.Prepare(std::move(entries),
                     app_.ui().DesktopWorkArea().value_or(platform::WorkArea{}));
      if (app_.ui().ShowModal(dialog) != platform::ModalResult::Ok) return false;
      for (std::size_t n = 0; n < items.size() && n < dialog.CLBexp.items.size(); ++n)
        items[n].checked = items[n].enabled && dialog.CLBexp.items[n].checked;
      return true;
    };
    if (!expanders_.SearchAndChoose(panel)) {
      if (expanders_.BootLoadersStarted()) expanders_.RestartAll();
      return;
    }
    ExpanderIndex = 0;
    if (isp_proto::ExpanderBus::BusWide(panel)) {
      if (!expanders_.UpdateBusWide(panel)) return;
      ExpanderIndex = kLastExpander;
      expandersDone_ = true;
      ex_.SetStopFlag(true);
      return;
    }
  }
  const std::optional<std::uint16_t> next = expanders_.NextChosen(ExpanderIndex);
  if (!next) {
    ExpanderIndex = kLastExpander;
    expandersDone_ = true;
    ex_.SetStopFlag(true);
    return;
  }
  ExpanderIndex = *next;
  expanderInRun_ = true;
  ex_.Frames().SetTargetAddress(*next);
}

UpdateSequence::Step UpdateSequence::ExpanderEndOfRun() {
  if (ExpanderIndex >= kExpanderEnd) return Step::Exit;
  // A run that ended the update without a device has no result to store:
  // address 1023 keeps its own.
  if (expanderInRun_) expanders_.SetResult(ExpanderIndex, state_.ExitCodeLow());
  expanderInRun_ = false;
  ++ExpanderIndex;
  if (ExpanderIndex < kExpanderEnd) return Step::RunStart;
  RestartUnrun();
  if (ex_.UserStopped()) return Step::Exit;
  const isp_proto::ExpanderReport report = expanders_.Report();
  state_.ExitCode = report.result == isp_proto::ExpanderBus::kResultUpdated && !TellLeftOut()
                        ? WithRegion(app::exit_code::kUpdated)
                        : app::exit_code::kError;
  return Step::Exit;
}

void UpdateSequence::RestartUnrun() {
  // The search put every expander into its boot loader; each run restarts
  // only its own. Those not run (left unchecked, conflicts, unknown types,
  // the rest after a Stop) are restarted together.
  if (!expanders_.BootLoadersStarted()) return;
  const auto& items = expanders_.Items();
  const bool unrun =
      ex_.UserStopped() || std::any_of(items.begin(), items.end(),
                                       [](const auto& i) { return !(i.enabled && i.checked); });
  if (unrun) expanders_.RestartAll();
}

bool UpdateSequence::TellLeftOut() {
  // Expanders that answered on the bus but could not be told apart (an
  // address conflict: two answer to one address, or the address is one the
  // panel's frame cannot carry and another expander answers to it too) or
  // whose type is not known: they were found and not updated.
  std::string lines;
  int count = 0;
  for (const isp_proto::ExpanderItem& item : expanders_.Items()) {
    const std::int16_t state = expanders_.Entry(item.address).state;
    if (state != isp_proto::ExpanderBus::kConflict && state != isp_proto::ExpanderBus::kUnknownType)
      continue;
    lines += item.text + " - not updated\r\n";
    ++count;
  }
  if (lines.empty()) return false;
  status_.AddStepLine(std::string(kLeftOutLine) + std::to_string(count));
  status_.VTstatus("ERROR", 4, components::attr::kError);
  app_.ui().ShowMessage({std::string(kLeftOutText) + "\r\n" + lines, platform::BoxType::Error,
                         platform::BoxButtons::Ok});
  return true;
}

UpdateSequence::Step UpdateSequence::ExpanderRunFailed() {
  expanderInRun_ = false;
  // Whatever code the run left ("the same" when only its restart failed),
  // this expander's update did not reach its end.
  expanders_.SetResult(ExpanderIndex, app::exit_code::kError);
  state_.ExitCode = app::exit_code::kError;
  if (ex_.UserStopped()) {
    RestartUnrun();
    return Step::Exit;
  }
  ++ExpanderIndex;
  if (ExpanderIndex < kExpanderEnd) return Step::RunStart;
  RestartUnrun();
  expanders_.Report();
  TellLeftOut();
  return Step::Exit;
}

}  // namespace isp::update
