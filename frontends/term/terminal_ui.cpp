/*
 * Carries out the program's message boxes, choices, inputs and dialogs as typed questions on a
 * console, and reports their outcome as JSON events. Prompts get their answer from ReadLine, which
 * also keeps the program running while it waits: it handles Ctrl+C, calls the message hook and
 * fires the timer through ProcessMessages. Those callbacks may open a prompt of their own, so
 * reads can nest, and they share the buffered input and the count of presses. A read that ends
 * without a line leads to a negative answer or a cancel, except where a dialog has checked entries
 * to fall back on.
 */
#include "terminal_ui.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "app/dialogs.hpp"
#include "components/serial_port.hpp"
#include "components/status_display.hpp"
#include "platform/console.hpp"

namespace isp::term {

using nlohmann::json;
using platform::BoxAnswer;
using platform::BoxButtons;
using platform::BoxType;
using platform::ModalResult;

namespace {

// Upper limit for one wait in ReadLine, so ProcessMessages gets its turn about ten times a second
// even when no input arrives and no timer is set.
constexpr int kIdlePollMs = 100;

const char* TypeWord(BoxType t) {
  switch (t) {
    case BoxType::Information:
      return "info";
    case BoxType::Confirmation:
      return "question";
    case BoxType::Warning:
      return "warning";
    case BoxType::Error:
      return "error";
  }
  return "info";
}

const char* ButtonsWord(BoxButtons b) {
  switch (b) {
    case BoxButtons::Ok:
      return "ok";
    case BoxButtons::YesNo:
      return "yes-no";
    case BoxButtons::YesNoYesToAll:
      return "yes-no-all";
  }
  return "ok";
}

const char* AnswerWord(BoxAnswer a) {
  switch (a) {
    case BoxAnswer::Ok:
      return "ok";
    case BoxAnswer::Yes:
      return "yes";
    case BoxAnswer::No:
      return "no";
    case BoxAnswer::YesToAll:
      return "yes-to-all";
  }
  return "ok";
}

std::uint8_t TypeAttribute(BoxType t) {
  switch (t) {
    case BoxType::Error:
      return components::attr::kError;
    case BoxType::Warning:
      return components::attr::kRed | components::attr::kGreen | components::attr::kBold;
    default:
      return components::attr::kBold;
  }
}

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char above 127 can have; hence
  // the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  // A carriage return is cut only at the end, for input whose lines end in CR LF. A line of blanks
  // becomes empty, which the prompts treat like a bare Enter.
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// A whole decimal number 1..count, if the text is one.
std::optional<std::size_t> ListNumber(const std::string& text, std::size_t count) {
  // Six digits at most keep the conversion far from overflow. The result counts from 1 like the
  // printed lists, so callers subtract 1 for an index; with a count of 0 no text is accepted.
  if (text.empty() || text.size() > 6) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  const std::size_t n = std::strtoul(text.c_str(), nullptr, 10);
  if (n < 1 || n > count) return std::nullopt;
  return n;
}

std::string ResultWord(ModalResult r) {
  return r == ModalResult::Ok ? "ok" : "cancel";
}

}  // namespace

// interrupts may be null: no presses are then taken, and the wait watches the input alone.
TerminalUi::TerminalUi(TerminalInput input, Console& console, JsonEvents& json,
                       platform::Clock& clock, InterruptSource* interrupts)
    : input_(input), console_(console), json_(json), clock_(clock), interrupts_(interrupts) {}

// The wording for the person at the console; ReasonWord gives the fixed word for the JSON events.
// A new ReadEnd value needs an entry in both.
const char* TerminalUi::NoAnswerNote(ReadEnd end) {
  switch (end) {
    case ReadEnd::NoTerminal:
      return "no answer can be read from standard input";
    case ReadEnd::EndOfInput:
      return "end of input";
    case ReadEnd::Stopped:
      return "stopped";
    case ReadEnd::Unattended:
      return "unattended run: nobody answers";
    case ReadEnd::Line:
      break;
  }
  return "";
}

// A read that did end with a line yields "user", so an empty line typed to cancel is reported as
// the user's decision.
const char* TerminalUi::ReasonWord(ReadEnd end) {
  switch (end) {
    case ReadEnd::NoTerminal:
      return "no-terminal";
    case ReadEnd::EndOfInput:
      return "end-of-input";
    case ReadEnd::Stopped:
      return "stopped";
    case ReadEnd::Unattended:
      return "unattended";
    case ReadEnd::Line:
      break;
  }
  return "user";
}

// --- input and message processing --------------------------------------------

void TerminalUi::StartTimer(std::uint32_t intervalMs, std::function<void()> onTick) {
  timerInterval_ = intervalMs;
  timerTick_ = std::move(onTick);
  // Counting starts now, so the first tick comes one full interval after this call.
  timerLastMs_ = clock_.NowMs();
}

int TerminalUi::TimerDueInMs() const {
  // During a tick the timer may be overdue, but it cannot fire again. Returning 0 then would make
  // a nested ReadLine spin without waiting.
  if (!timerTick_ || inTimer_) return kIdlePollMs;
  const std::uint64_t since = clock_.NowMs() - timerLastMs_;
  if (since >= timerInterval_) return 0;
  // With an interval of 250 ms, 180 ms gone leaves a wait of 70; 50 ms gone leaves 200, which is
  // cut to 100.
  return static_cast<int>(std::min<std::uint64_t>(timerInterval_ - since, kIdlePollMs));
}

void TerminalUi::RunTimerIfDue() {
  if (!timerTick_ || inTimer_) return;
  const std::uint64_t now = clock_.NowMs();
  if (now - timerLastMs_ < timerInterval_) return;
  // Set to the present time before the handler runs, so intervals missed during a long wait are
  // made up by one tick and not by a burst.
  timerLastMs_ = now;
  ++timerTicks_;
  // The handler waits and so processes messages: no tick inside a tick.
  inTimer_ = true;
  // A copy is called because the handler may call StartTimer, which replaces timerTick_ and would
  // destroy the function while it runs.
  auto tick = timerTick_;
  tick();
  inTimer_ = false;
}

void TerminalUi::OnPress() {
  // Counted before anything else: ReadLine compares this number to notice a press, even one whose
  // stop is refused below.
  ++presses_;
  // At the idle prompt nothing is left to stop, so the first press already quits and the stop
  // policy is not asked.
  if (inIdle_) {
    json_.Emit({{"event", "interrupt"}, {"action", "quit"}});
    console_.Line("");
    RequestTermination();
    return;
  }
  // The policy looks at the time of the press to tell a first one, which asks for a stop, from one
  // that follows closely and ends the program.
  if (policy_.OnPress(clock_.NowMs()) == InterruptPolicy::Action::Stop) {
    if (stopLocked && stopLocked()) {
      // A waiting prompt ends with its safe answer (the press is counted);
      // the Stop command itself is not given.
      json_.Emit({{"event", "interrupt"}, {"action", "refused"}});
      // An open prompt ends itself on this press and prints its own note, so the long explanation
      // is given only when nothing is being read.
      if (reading_ == 0)
        console_.Line(
            "Ctrl+C: the update cannot be stopped safely now (Stop is locked while the device is "
            "written) and goes on; Ctrl+C again within 2 s ends the program at once and leaves the "
            "device unprogrammed");
      return;
    }
    json_.Emit({{"event", "interrupt"}, {"action", "stop"}});
    console_.Line("Stop (Ctrl+C again within 2 s ends the program)");
    if (onStop) onStop();
    return;
  }
  json_.Emit({{"event", "interrupt"}, {"action", "exit"}});
  console_.Line("Interrupted: closing the port and ending the program");
  // The abort hook runs before termination is requested, so it can act while the loops are still
  // in place.
  if (onAbort) onAbort();
  RequestTermination();
}

void TerminalUi::ProcessMessages() {
  // Presses come first, so a stop is known before the hook and the timer do more work. All presses
  // waiting are handled one by one, as a second one can mean something else than the first.
  if (interrupts_)
    for (int n = interrupts_->Take(); n > 0; --n) OnPress();
  // The hook may open a prompt, whose ReadLine comes back here. The flag stops it from being
  // entered again inside itself; presses and the timer are still served.
  if (onMessages && !inMessages_) {
    inMessages_ = true;
    onMessages();
    inMessages_ = false;
  }
  RunTimerIfDue();
}

void TerminalUi::NoteMissingAnswer(std::string what) {
  // The event has to be built before the text is moved into the list.
  json_.Emit({{"event", "missing_answer"}, {"answer", what}});
  missing_.push_back(std::move(what));
}

TerminalUi::Read TerminalUi::ReadLine(bool anyInput) {
  // Tested before the terminal check, so an unattended run is reported as such even when its input
  // is redirected. anyInput skips both tests; the message loop uses it so that piped commands are
  // read.
  if (!anyInput && unattended && unattended()) return {ReadEnd::Unattended, {}};
  if (!anyInput && !input_.terminal) return {ReadEnd::NoTerminal, {}};
  // Only presses made after this point end the read; an earlier Ctrl+C does not cancel a question
  // asked later.
  const std::uint64_t pressesAtStart = presses_;
  // A counter and not a flag, because a callback can start a read inside this one. The guard below
  // lowers it on each way out, exceptions included.
  ++reading_;
  struct Done {
    int& n;
    ~Done() { --n; }
  } done{reading_};
  for (;;) {
    // Buffered text is used up before new input is awaited. One read can bring several lines, and
    // the later ones stay in pending_ for the next prompts.
    const std::size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return {ReadEnd::Line, Trim(line)};
    }
    // A last line without a line break still counts as an answer. It empties the buffer, so the
    // next call reports the end of input.
    if (endOfInput_) {
      if (pending_.empty()) return {ReadEnd::EndOfInput, {}};
      std::string line = std::move(pending_);
      pending_.clear();
      return {ReadEnd::Line, Trim(line)};
    }
    // Runs before each wait, so a press or a termination that happened meanwhile is seen by the
    // test below and not only after more input.
    ProcessMessages();
    if (presses_ != pressesAtStart || terminationRequested_) return {ReadEnd::Stopped, {}};

    const platform::InputReady ready =
        platform::WaitForInput(input_.fd, interrupts_ ? interrupts_->Fd() : -1, TimerDueInMs());
    if (ready.failed) {
      // A failed wait is treated as the end of input; text already buffered is still delivered in
      // the next round.
      endOfInput_ = true;
      continue;
    }
    if (ready.input) {
      char buf[256];
      // A block may hold part of a line, hence the buffer. A count of 0 means the end of input; a
      // negative one changes nothing, and the loop waits again.
      const long n = platform::ReadInput(input_.fd, buf, sizeof buf);
      if (n > 0)
        pending_.append(buf, static_cast<std::size_t>(n));
      else if (n == 0)
        endOfInput_ = true;
    }
  }
}

// --- message boxes, choices, input ---------------------------------------------

BoxAnswer TerminalUi::ShowMessage(const platform::MessageBoxRequest& request) {
  // The console gets the text prepared by TerminalLines, while the event carries the request's own
  // text.
  const std::string text = TerminalLines(request.text);
  console_.Line(console_.Styled(TypeWord(request.type), TypeAttribute(request.type)) + ": " + text);
  json event = {{"event", request.buttons == BoxButtons::Ok ? "message" : "question"},
                {"type", TypeWord(request.type)},
                {"buttons", ButtonsWord(request.buttons)},
                {"text", request.text}};
  // A plain notice does not wait for Enter, so it cannot hold up a run.
  if (request.buttons == BoxButtons::Ok) {
    json_.Emit(event);
    return BoxAnswer::Ok;
  }
  const bool all = request.buttons == BoxButtons::YesNoYesToAll;
  // Repeats until the answer is understood. Enter alone is not an answer here and brings the
  // prompt again, unlike in the lists, where it cancels.
  for (;;) {
    console_.Prompt(all ? "[y]es / [n]o / yes to [a]ll? " : "[y]es / [n]o? ");
    const Read r = ReadLine();
    std::optional<BoxAnswer> answer;
    if (r.end != ReadEnd::Line) {
      console_.Line(std::string("no (") + NoAnswerNote(r.end) + ")");
      event["answer"] = "no";
      event["reason"] = ReasonWord(r.end);
      json_.Emit(event);
      // Without an answer the result is No, also when yes to all was on offer, so nothing is
      // agreed to by default.
      return BoxAnswer::No;
    }
    const std::string a = Lower(r.text);
    if (a == "y" || a == "yes") answer = BoxAnswer::Yes;
    if (a == "n" || a == "no") answer = BoxAnswer::No;
    // "a" counts only when the prompt offered it; in a plain yes or no question it is asked again.
    if (all && (a == "a" || a == "all")) answer = BoxAnswer::YesToAll;
    if (answer) {
      event["answer"] = AnswerWord(*answer);
      event["reason"] = "user";
      json_.Emit(event);
      return *answer;
    }
  }
}

platform::ChoiceResult TerminalUi::ShowChoice(const platform::ChoiceRequest& request) {
  console_.Line(TerminalLines(request.caption));
  if (!request.text.empty()) console_.Line(TerminalLines(request.text));
  json entries = json::array();
  for (std::size_t i = 0; i < request.entries.size(); ++i) {
    console_.Line("  " + std::to_string(i + 1) + ") " + TerminalLines(request.entries[i].text));
    entries.push_back({{"text", request.entries[i].text}, {"number", request.entries[i].number}});
  }
  json event = {{"event", "choice"},
                {"caption", request.caption},
                {"text", request.text},
                {"entries", entries}};
  for (;;) {
    console_.Prompt("number (empty to cancel)? ");
    const Read r = ReadLine();
    // An empty line and a read without a line both cancel, but only the latter prints why.
    if (r.end != ReadEnd::Line || r.text.empty()) {
      if (r.end != ReadEnd::Line)
        console_.Line(std::string("cancelled (") + NoAnswerNote(r.end) + ")");
      // Ctrl+C is left out: it is a decision of the user and not an answer that the run lacked.
      if (r.end == ReadEnd::Unattended || r.end == ReadEnd::NoTerminal ||
          r.end == ReadEnd::EndOfInput)
        NoteMissingAnswer(TerminalLines(request.caption.empty() ? request.text : request.caption));
      event["answer"] = nullptr;
      event["reason"] = ReasonWord(r.end);
      json_.Emit(event);
      return {};
    }
    if (auto n = ListNumber(r.text, request.entries.size())) {
      // The event and the result count from 0 while the list counts from 1, so typing 3 gives 2.
      event["answer"] = *n - 1;
      event["reason"] = "user";
      json_.Emit(event);
      return {true, *n - 1};
    }
  }
}

std::optional<std::string> TerminalUi::ShowInput(const platform::InputRequest& request) {
  if (!request.caption.empty()) console_.Line(TerminalLines(request.caption));
  console_.Prompt(TerminalLines(request.prompt) + " [" + request.defaultText + "]: ");
  json event = {{"event", "input"},
                {"caption", request.caption},
                {"prompt", request.prompt},
                {"default", request.defaultText}};
  const Read r = ReadLine();
  // Only a read that brought no line cancels. Enter alone takes the default text further down, so
  // an empty answer cannot be typed unless the default is empty.
  if (r.end != ReadEnd::Line) {
    console_.Line(std::string("cancelled (") + NoAnswerNote(r.end) + ")");
    if (r.end != ReadEnd::Stopped) {
      std::string what = TerminalLines(request.caption.empty() ? request.prompt : request.caption);
      // Adds the parameter that would have supplied the answer, recognised by the word "serial" in
      // the caption, or in the prompt when there is no caption.
      if (Lower(what).find("serial") != std::string::npos) what += " (SetSN=n)";
      NoteMissingAnswer(what);
    }
    event["answer"] = nullptr;
    event["reason"] = ReasonWord(r.end);
    json_.Emit(event);
    return std::nullopt;
  }
  std::string answer = r.text.empty() ? request.defaultText : r.text;
  event["answer"] = answer;
  event["reason"] = "user";
  json_.Emit(event);
  return answer;
}

// --- the shell's dialogs ---------------------------------------------------------

platform::ModalResult TerminalUi::ShowModal(platform::Dialog& dialog) {
  // Comes before the dialog is examined, so that what BeginModal sets up is in place when its
  // fields are listed.
  dialog.BeginModal();
  if (auto* rs = dynamic_cast<app::TISP_RS*>(&dialog)) return PortDialog(*rs);
  if (auto* ch = dynamic_cast<app::TISP_CH*>(&dialog))
    return ListDialog(*ch, ch->Caption, ch->STinfo.text);
  if (auto* adr = dynamic_cast<app::TISP_ADR*>(&dialog)) return ListDialog(*adr, adr->Caption, "");
  if (auto* exp = dynamic_cast<app::TISP_EXP*>(&dialog)) return ExpanderDialog(*exp);
  if (auto* info = dynamic_cast<app::TISP_INFO*>(&dialog)) return InfoWindow(*info);
  // A dialog of a type not listed above is closed as cancelled at once, since there is no way to
  // show it here.
  dialog.Close(ModalResult::Cancel);
  return ModalResult::Cancel;
}

platform::ModalResult TerminalUi::PortDialog(app::TISP_RS& d) {
  // The option boxes as the dialog shows them, with their accelerator
  // letters as the keys that toggle them.
  std::vector<app::CheckBox*> boxes;
  // Hidden boxes are left out of the list, the prompt and the events, so their letters toggle
  // nothing. The selection is made once, on entry.
  for (app::CheckBox* b : {&d.CBslow, &d.CBrst, &d.CBrs485, &d.CBdirectRS, &d.CBlogging,
                           &d.CBnoencryption, &d.CBorbitex2expanders})
    if (b->visible) boxes.push_back(b);

  // Reads the dialog when it is called, so the event shows the boxes and ports as they stand at
  // the end and not as first shown.
  auto describe = [&] {
    json ports = json::array();
    const auto& choices = d.VTRS().Choices();
    // Entry 0 is skipped here and in the printed list. A number typed by the user is therefore the
    // index itself, with no 1 to subtract.
    for (std::size_t i = 1; i < choices.size(); ++i)
      ports.push_back({{"number", i},
                       {"name", PlainCaption(choices[i].caption)},
                       {"enabled", choices[i].enabled},
                       {"hint", choices[i].hint}});
    json options = json::array();
    for (const app::CheckBox* b : boxes)
      options.push_back({{"caption", PlainCaption(b->caption)}, {"checked", b->checked}});
    return json{{"event", "dialog"},
                {"dialog", "TISP_RS"},
                {"caption", d.Caption},
                {"ports", ports},
                {"options", options}};
  };
  auto show = [&] {
    console_.Line(d.Caption.empty() ? std::string("Choose port") : d.Caption);
    const auto& choices = d.VTRS().Choices();
    if (choices.size() <= 1) console_.Line("  (no serial ports)");
    for (std::size_t i = 1; i < choices.size(); ++i) {
      std::string line = "  " + std::to_string(i) + ") " + PlainCaption(choices[i].caption);
      if (!choices[i].enabled)
        line += choices[i].hint.empty() ? "  (not available)"
                                        : "  (not available: " + choices[i].hint + ")";
      console_.Line(line);
    }
    for (const app::CheckBox* b : boxes)
      console_.Line(std::string("  [") + (b->checked ? "x" : " ") + "] " +
                    PlainCaption(b->caption) + " (" + std::string(1, AcceleratorOf(b->caption)) +
                    ")");
  };

  show();
  for (;;) {
    std::string keys;
    for (const app::CheckBox* b : boxes) keys += AcceleratorOf(b->caption);
    std::string prompt = "port number";
    if (!keys.empty()) prompt += ", " + std::string(keys) + " toggles an option";
    if (d.Bscan.visible)
      prompt += ", " + std::string(1, AcceleratorOf(d.Bscan.caption)) + " rescans";
    console_.Prompt(prompt + " (empty to cancel)? ");
    const Read r = ReadLine();
    if (r.end != ReadEnd::Line || r.text.empty()) {
      if (r.end != ReadEnd::Line)
        console_.Line(std::string("cancelled (") + NoAnswerNote(r.end) + ")");
      if (r.end != ReadEnd::Line && r.end != ReadEnd::Stopped)
        NoteMissingAnswer("the port (the PORT parameter)");
      // The dialog's own cancel handler runs before the event is built, so the event describes the
      // state it leaves.
      d.BcancelClick();
      json event = describe();
      event["result"] = "cancel";
      event["reason"] = ReasonWord(r.end);
      json_.Emit(event);
      return ModalResult::Cancel;
    }
    const std::string a = Lower(r.text);
    const auto& choices = d.VTRS().Choices();
    // The choices are fetched anew in each round because a rescan may have changed them; the last
    // valid number is one less than their count.
    if (auto n = ListNumber(a, choices.size() - 1)) {
      if (!choices[*n].enabled) {
        console_.Line("that port is not available");
        continue;
      }
      // Click and OK go through the dialog's handlers, so its own rules apply. If they do not
      // leave the result Ok, the loop asks again.
      d.VTRS().ClickChoice(static_cast<int>(*n));
      d.BokClick();
      if (d.Result() == ModalResult::Ok) {
        json event = describe();
        event["result"] = "ok";
        event["port"] = d.VTRS().SelectedPort();
        event["reason"] = "user";
        json_.Emit(event);
        return ModalResult::Ok;
      }
      continue;
    }
    bool handled = false;
    // Letters are tried only when the text is not a valid port number. A disabled box does not
    // react to its letter.
    if (a.size() == 1) {
      for (app::CheckBox* b : boxes) {
        if (AcceleratorOf(b->caption) == a[0] && b->enabled) {
          b->checked = !b->checked;
          handled = true;
        }
      }
      // Boxes come first, so the scan button gets the letter only if no box has used it.
      if (!handled && d.Bscan.visible && AcceleratorOf(d.Bscan.caption) == a[0]) {
        d.BscanClick();
        handled = true;
      }
    }
    // The list is printed again only after a change; other input just brings the prompt back.
    if (handled) show();
  }
}

platform::ModalResult TerminalUi::ListDialog(app::ListChoiceDialog& d, const std::string& caption,
                                             const std::string& question) {
  // Both dialogs are handled alike once their combo box is found; a dialog with neither has
  // nothing to choose from and is cancelled.
  app::ComboBox* list = nullptr;
  if (auto* ch = dynamic_cast<app::TISP_CH*>(&d)) list = &ch->CBhardware;
  if (auto* adr = dynamic_cast<app::TISP_ADR*>(&d)) list = &adr->CBadr;
  if (!list) {
    d.BcancelClick();
    return ModalResult::Cancel;
  }
  if (!caption.empty()) console_.Line(TerminalLines(caption));
  if (!question.empty()) console_.Line(TerminalLines(question));
  json entries = json::array();
  for (std::size_t i = 0; i < list->items.size(); ++i) {
    console_.Line("  " + std::to_string(i + 1) + ") " + TerminalLines(list->items[i].text));
    entries.push_back({{"text", list->items[i].text}, {"number", list->items[i].number}});
  }
  json event = {{"event", "dialog"},
                {"dialog", std::string(d.DialogName())},
                {"caption", caption},
                {"text", question},
                {"entries", entries}};
  const bool addressList = d.DialogName() == "TISP_ADR";
  const std::string answerName =
      addressList ? "the card address (--address=N)" : "the firmware choice (--firmware=CODE)";
  // An answer from the command line is looked for before anything is read, so it works in
  // unattended runs and spares the question in the others.
  if (presetAnswer) {
    if (const std::optional<Preset> preset = presetAnswer(d.DialogName())) {
      for (std::size_t i = 0; i < list->items.size(); ++i) {
        // The preset is compared with the entry's number, not its place in the list. If the
        // entries carry 166, 167 and 168, a preset of 167 selects index 1 and the line says "2
        // taken".
        if (list->items[i].number != preset->number) continue;
        console_.Line("  " + std::to_string(i + 1) + " taken (" + preset->option +
                      " on the command line)");
        list->itemIndex = i;
        d.BokClick();
        // The result is read back after the OK handler instead of being assumed, as the dialog has
        // the last word.
        event["result"] = ResultWord(d.Result());
        event["answer"] = list->items[i].number;
        event["reason"] = "command-line";
        json_.Emit(event);
        return d.Result();
      }
      // A preset that fits no entry cancels the dialog and is noted as a missing answer. Asking
      // instead would let a run go on with a different choice than its command line names.
      console_.Line(preset->option + " on the command line names no entry of this list");
      d.BcancelClick();
      event["result"] = "cancel";
      event["reason"] = "command-line";
      json_.Emit(event);
      NoteMissingAnswer(answerName);
      return ModalResult::Cancel;
    }
  }
  for (;;) {
    console_.Prompt("number (empty to cancel)? ");
    const Read r = ReadLine();
    if (r.end != ReadEnd::Line || r.text.empty()) {
      if (r.end != ReadEnd::Line)
        console_.Line(std::string("cancelled (") + NoAnswerNote(r.end) + ")");
      if (r.end != ReadEnd::Line && r.end != ReadEnd::Stopped) NoteMissingAnswer(answerName);
      d.BcancelClick();
      event["result"] = "cancel";
      event["reason"] = ReasonWord(r.end);
      json_.Emit(event);
      return ModalResult::Cancel;
    }
    if (auto n = ListNumber(r.text, list->items.size())) {
      // The selection has to be set before the OK handler, which works from the dialog's fields.
      list->itemIndex = *n - 1;
      d.BokClick();
      event["result"] = ResultWord(d.Result());
      event["answer"] = list->items[*n - 1].number;
      event["reason"] = "user";
      json_.Emit(event);
      return d.Result();
    }
  }
}

platform::ModalResult TerminalUi::ExpanderDialog(app::TISP_EXP& d) {
  auto show = [&] {
    console_.Line(d.Caption);
    for (std::size_t i = 0; i < d.CLBexp.items.size(); ++i) {
      const auto& item = d.CLBexp.items[i];
      console_.Line("  " + std::to_string(i + 1) + ") [" + (item.checked ? "x" : " ") + "] " +
                    TerminalLines(item.text) + (item.enabled ? "" : "  (fixed)"));
    }
  };
  auto describe = [&](const char* result, const char* reason) {
    json entries = json::array();
    for (const auto& item : d.CLBexp.items)
      entries.push_back(
          {{"text", item.text}, {"enabled", item.enabled}, {"checked", item.checked}});
    json_.Emit({{"event", "dialog"},
                {"dialog", "TISP_EXP"},
                {"caption", d.Caption},
                {"entries", entries},
                {"result", result},
                {"reason", reason}});
  };
  show();
  for (;;) {
    console_.Prompt("number toggles, a all, n none, Enter accepts, c cancels? ");
    const Read r = ReadLine();
    const bool noAnswer = r.end == ReadEnd::NoTerminal || r.end == ReadEnd::EndOfInput ||
                          r.end == ReadEnd::Unattended;
    // Fixed entries do not count, even when checked: only a checked entry that could have been
    // changed makes the list usable without an answer.
    const bool prechecked = std::any_of(d.CLBexp.items.begin(), d.CLBexp.items.end(),
                                        [](const auto& i) { return i.enabled && i.checked; });
    // The one dialog that can succeed unanswered. It needs an unattended run and a checked entry;
    // otherwise the missing answer cancels it below. Ctrl+C is not among the cases of noAnswer, so
    // it cancels too.
    if (noAnswer && prechecked && unattended && unattended()) {
      console_.Line(r.end == ReadEnd::Unattended
                        ? std::string("the checked entries are taken (unattended run)")
                        : std::string("the checked entries are taken (") + NoAnswerNote(r.end) +
                              "; unattended run)");
      d.BokClick();
      describe("ok", "unattended");
      return ModalResult::Ok;
    }
    // Enter alone accepts in this dialog, so cancelling takes the letter c.
    if (r.end != ReadEnd::Line || Lower(r.text) == "c") {
      if (r.end != ReadEnd::Line)
        console_.Line(std::string("cancelled (") + NoAnswerNote(r.end) + ")");
      d.BcancelClick();
      describe("cancel", ReasonWord(r.end));
      return ModalResult::Cancel;
    }
    const std::string a = Lower(r.text);
    if (a.empty()) {
      d.BokClick();
      describe("ok", "user");
      return ModalResult::Ok;
    }
    if (a == "a") {
      d.BallClick();
    } else if (a == "n") {
      d.BnoneClick();
    } else if (auto n = ListNumber(a, d.CLBexp.items.size())) {
      auto& item = d.CLBexp.items[*n - 1];
      // The number of a fixed entry is understood but changes nothing; the list is shown again all
      // the same.
      if (item.enabled) item.checked = !item.checked;
    } else {
      continue;
    }
    show();
  }
}

std::optional<std::size_t> TerminalUi::ChooseUsbDevice(const std::vector<std::string>& names,
                                                       std::optional<std::size_t> preset,
                                                       const std::string& presetText) {
  console_.Line("Select USB device: " + std::to_string(names.size()) + " devices are plugged in");
  json entries = json::array();
  for (std::size_t i = 0; i < names.size(); ++i) {
    console_.Line("  " + std::to_string(i + 1) + ") " + names[i]);
    entries.push_back(names[i]);
  }
  json event = {{"event", "dialog"}, {"dialog", "LBhiddevs"}, {"entries", entries}};
  // Shared by the preset and the typed answer, so both report the index counted from 0 in the same
  // form.
  auto taken = [&](std::size_t i, const char* reason) {
    event["result"] = "ok";
    event["answer"] = i;
    event["reason"] = reason;
    json_.Emit(event);
    return std::optional<std::size_t>(i);
  };
  if (!presetText.empty()) {
    // preset is the place of the device that presetText was matched to, counted from 0; it is
    // empty when nothing matched. With preset 0 the line says "1 taken".
    if (preset) {
      console_.Line("  " + std::to_string(*preset + 1) + " taken (--usb=" + presetText +
                    " on the command line)");
      return taken(*preset, "command-line");
    }
    // Unlike in ListDialog, a name that fits no device does not cancel: the question is still
    // asked, and only a run without answers fails on it.
    console_.Line("--usb=" + presetText +
                  " names none of these devices (give its serial "
                  "number or its device path)");
  }
  for (;;) {
    console_.Prompt("number (empty to leave the choice open)? ");
    const Read r = ReadLine();
    // Enter alone leaves the choice open on purpose, so no missing answer is noted.
    if (r.end == ReadEnd::Line && r.text.empty()) break;
    if (r.end != ReadEnd::Line) {
      if (r.end == ReadEnd::Unattended)
        console_.Line(
            "an unattended run cannot choose among several USB devices: name the one "
            "to update with --usb=SERIAL or --usb=PATH");
      else
        console_.Line(std::string("no choice (") + NoAnswerNote(r.end) + ")");
      if (r.end != ReadEnd::Stopped) NoteMissingAnswer("the USB device (--usb=SERIAL|PATH)");
      break;
    }
    if (auto n = ListNumber(r.text, names.size())) return taken(*n - 1, "user");
  }
  // Reached whenever the loop was left without a device; the empty result tells the caller that
  // none was chosen.
  event["result"] = "cancel";
  json_.Emit(event);
  return std::nullopt;
}

platform::ModalResult TerminalUi::InfoWindow(app::TISP_INFO& d) {
  console_.Line(d.Caption);
  console_.Line(TerminalLines(d.Minfo.text));
  json_.Emit({{"event", "info"}, {"text", d.Minfo.text}});
  // The text needs no answer, so the dialog is closed right after it is printed.
  d.Close(ModalResult::Ok);
  return ModalResult::Ok;
}

// --- the message loop --------------------------------------------------------------

void TerminalUi::RunMessageLoop() {
  while (!terminationRequested_) {
    // The prompt is asked for in each round, because a command may have changed what is on offer.
    // Without a hook only the way to quit is shown.
    std::string prompt = idle_.prompt ? idle_.prompt() : std::string();
    prompt += prompt.empty() ? "Press Enter or Ctrl+D to quit" : "; Enter or Ctrl+D quits";
    json_.Emit({{"event", "prompt"}, {"text", prompt}});
    console_.Prompt(prompt + (console_.terminal() ? ": " : "\n"));
    // While this is set, OnPress treats Ctrl+C as quitting. It covers only the read, so a command
    // started below gets the stop handling again.
    inIdle_ = true;
    const Read r = ReadLine(true);
    inIdle_ = false;
    // A press at the prompt has already asked for termination; going on would call the quit hook
    // as well.
    if (terminationRequested_) break;
    if (r.end == ReadEnd::Line && !r.text.empty()) {
      // Commands reach the hook in lower case, so "P" works like "p"; the message repeats the text
      // as typed.
      if (!idle_.command || !idle_.command(Lower(r.text)))
        console_.Line("unknown command: " + r.text);
      continue;
    }
    // Ctrl+D leaves the cursor behind the prompt, so a line break is added before further output.
    if (r.end == ReadEnd::EndOfInput && console_.terminal()) console_.Line("");
    if (idle_.quit)
      idle_.quit();
    else
      RequestTermination();
    // A quit that was refused (an update runs) leaves nothing else to do.
    if (!terminationRequested_) RequestTermination();
  }
}

}  // namespace isp::term
