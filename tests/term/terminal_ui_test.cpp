/*
 * Drives TerminalUi without a real terminal: text written to a pipe in advance is what the user
 * types, a byte on a second pipe is a Ctrl+C, and the virtual clock moves only when a test
 * advances it. Results are checked in the returned answers, the captured text and the JSON events.
 * Further tests run the shell's own dialogs on the same UI through a whole application, where the
 * answers must also reach the dialog and the shell's state. The last test sends real signals to
 * SignalInterrupts.
 */
#include "terminal_ui.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "term_app_fixture.hpp"
#include "term_fixture.hpp"

namespace isp::term {
namespace {

using platform::BoxAnswer;
using platform::BoxButtons;
using platform::BoxType;
using test::Capture;
using test::InputPipe;
using test::PipeInterrupts;

class TerminalUiTest : public ::testing::Test {
 protected:
  // A UI whose standard input is the pipe; `terminal` says whether a user
  // can answer there.
  TerminalUi& Make(bool terminal) {
    // The flag alone decides whether the UI takes the pipe for a terminal, so one pipe serves both
    // cases.
    ui = std::make_unique<TerminalUi>(TerminalInput{input.fd(), terminal}, console, json, clock,
                                      &presses);
    return *ui;
  }
  std::vector<nlohmann::json> Events() {
    std::vector<nlohmann::json> v;
    std::istringstream in(events.Text());
    for (std::string line; std::getline(in, line);) v.push_back(nlohmann::json::parse(line));
    return v;
  }

  // The order matters: console and json take their streams from out and events in their
  // initializers, so the captures must be constructed first. ui comes last and is destroyed before
  // anything it was given.
  Capture out;
  Capture events;
  Console console{ConsoleConfig{out.file(), false, false, 80}};
  JsonEvents json{events.file()};
  platform::VirtualClock clock;
  InputPipe input;
  PipeInterrupts presses;
  std::unique_ptr<TerminalUi> ui;
};

// A "y" is already waiting in the pipe, so an answer of Yes would show that input was read
// although no user can answer.
TEST_F(TerminalUiTest, WithoutATerminalAQuestionIsAnsweredNoAndSaysSo) {
  Make(false);
  input.Type("y\n");  // not read: nobody is there to have typed it
  const BoxAnswer a =
      ui->ShowMessage({"Restore default settings?", BoxType::Confirmation, BoxButtons::YesNo});
  EXPECT_EQ(a, BoxAnswer::No);
  EXPECT_NE(out.Text().find("question: Restore default settings?\n"), std::string::npos);
  EXPECT_NE(out.Text().find("no (no answer can be read from standard input)"), std::string::npos);
  const auto e = Events();
  // The question and its answer make a single event, and its reason tells this "no" from one that
  // a user typed.
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["event"], "question");
  EXPECT_EQ(e[0]["answer"], "no");
  EXPECT_EQ(e[0]["reason"], "no-terminal");
}

TEST_F(TerminalUiTest, AnswersAsTheBoxKindAllows) {
  struct Case {
    BoxButtons buttons;
    const char* typed;
    bool closeInput;
    BoxAnswer want;
  };
  // A word the box does not allow is passed over and the next line is read: "maybe" and then "Y"
  // give Yes, while "a" counts only where yes to all is offered. Case and surrounding blanks do
  // not matter.
  const Case cases[] = {
      {BoxButtons::YesNo, "maybe\nY\n", false, BoxAnswer::Yes},
      {BoxButtons::YesNo, "a\nn\n", false, BoxAnswer::No},  // no "yes to all" here
      {BoxButtons::YesNoYesToAll, "a\n", false, BoxAnswer::YesToAll},
      {BoxButtons::YesNoYesToAll, " yes \n", false, BoxAnswer::Yes},
      {BoxButtons::YesNo, "", true, BoxAnswer::No},  // end of input
      {BoxButtons::Ok, "", false, BoxAnswer::Ok},    // nothing to answer, nothing read
  };
  for (const Case& c : cases) {
    // Each case gets its own pipe and UI, so lines left unread cannot answer the next one. In the
    // Ok case the pipe stays open and empty, so a read there would find nothing to return.
    InputPipe in;
    TerminalUi t(TerminalInput{in.fd(), true}, console, json, clock, nullptr);
    in.Type(c.typed);
    if (c.closeInput) in.CloseInput();
    EXPECT_EQ(t.ShowMessage({"Go on?", BoxType::Warning, c.buttons}), c.want) << c.typed;
  }
  EXPECT_NE(out.Text().find("no (end of input)"), std::string::npos);
  EXPECT_NE(out.Text().find("[y]es / [n]o / yes to [a]ll? "), std::string::npos);
}

TEST_F(TerminalUiTest, ChoiceIsANumberedList) {
  Make(true);
  // 0 and 4 lie outside the rows 1 to 3 and are passed over; 2 is the second row, which is index 1
  // in selected.
  input.Type("0\n4\n2\n");
  const auto r =
      ui->ShowChoice({"Device", "Which device?", {{"Keypad", 7}, {"Panel", 9}, {"Module", 3}}});
  EXPECT_TRUE(r.ok);
  ASSERT_TRUE(r.selected);
  EXPECT_EQ(*r.selected, 1u);
  EXPECT_NE(out.Text().find("  1) Keypad\n  2) Panel\n  3) Module\n"), std::string::npos);
  const auto e = Events();
  ASSERT_EQ(e.size(), 1u);
  // The event's answer is the index counted from 0, not the row typed and not the entry's own
  // number, which is 9 here.
  EXPECT_EQ(e[0]["answer"], 1);
  EXPECT_EQ(e[0]["entries"][1]["number"], 9);

  input.Type("\n");
  EXPECT_FALSE(ui->ShowChoice({"Device", "", {{"Keypad", 7}}}).ok);  // empty cancels
}

TEST_F(TerminalUiTest, ChoiceAndInputWithoutATerminalAreCancelled) {
  Make(false);
  EXPECT_FALSE(ui->ShowChoice({"Device", "Which?", {{"Keypad", 7}}}).ok);
  // The default of 123 is not taken when nobody can answer; the box returns no value at all.
  EXPECT_FALSE(ui->ShowInput({"Serial number", "Number", "123"}));
  EXPECT_NE(out.Text().find("cancelled (no answer can be read from standard input)"),
            std::string::npos);
}

TEST_F(TerminalUiTest, InputBoxOffersItsDefault) {
  Make(true);
  // Both boxes read from this one text: the empty line takes the default 123 and the next line
  // replaces it. The first box must therefore consume just its own line.
  input.Type("\n4711\n");
  EXPECT_EQ(ui->ShowInput({"Serial number", "Number", "123"}), "123");
  EXPECT_EQ(ui->ShowInput({"Serial number", "Number", "123"}), "4711");
  EXPECT_NE(out.Text().find("Number [123]: "), std::string::npos);
}

TEST_F(TerminalUiTest, CtrlCStopsAndASecondWithinTwoSecondsEnds) {
  Make(true);
  int stops = 0, aborts = 0;
  ui->onStop = [&] { ++stops; };
  ui->onAbort = [&] { ++aborts; };
  // advanceMs is the time since the step before; stops and aborts are running totals after the
  // press.
  struct Step {
    std::uint64_t advanceMs;
    int stops, aborts;
  };
  // First press stops; one 1999 ms later ends; a press 2000 ms after the
  // last stop is a new first press.
  const Step steps[] = {{0, 1, 0}, {1999, 1, 1}, {1, 2, 1}, {2000, 3, 1}, {0, 3, 2}};
  // The presses fall at 0, 1999, 2000, 4000 and 4000 ms. The one at 2000 is only 1 ms after the
  // abort but 2000 ms after the stop at 0, so it stops again: the window runs from the last stop,
  // and an abort does not restart it.
  for (const Step& s : steps) {
    clock.Advance(s.advanceMs);
    presses.Press();
    ui->ProcessMessages();
    EXPECT_EQ(stops, s.stops);
    EXPECT_EQ(aborts, s.aborts);
  }
  EXPECT_TRUE(ui->TerminationRequested()) << "an abort that returns still ends the program";
}

TEST_F(TerminalUiTest, CtrlCAtAPromptStopsAndAnswersNo) {
  Make(true);
  int stops = 0;
  ui->onStop = [&] { ++stops; };
  // With the input open and empty, the press is the only thing that can end the prompt. It runs
  // onStop and also settles the question as No.
  presses.Press();  // the input stays open and empty
  EXPECT_EQ(ui->ShowMessage({"Erase?", BoxType::Confirmation, BoxButtons::YesNo}), BoxAnswer::No);
  EXPECT_EQ(stops, 1);
  EXPECT_NE(out.Text().find("no (stopped)"), std::string::npos);
}

TEST_F(TerminalUiTest, TimerTicksFromMessageProcessingAndNeverInsideItself) {
  Make(true);
  int ticks = 0;
  ui->StartTimer(100, [&] {
    ++ticks;
    // Advancing by 150 ms makes the next tick due while the handler still runs. If the nested
    // ProcessMessages delivered it, the handler would call itself again and again.
    clock.Advance(150);
    ui->ProcessMessages();  // a wait inside the handler
  });
  // At 99 ms the period of 100 is not over; the single millisecond below completes it, so the tick
  // comes at exactly 100.
  clock.Advance(99);
  ui->ProcessMessages();
  EXPECT_EQ(ticks, 0);
  clock.Advance(1);
  ui->ProcessMessages();
  EXPECT_EQ(ticks, 1);
  // The handler has moved the clock to 250 ms, so another tick is already due; stopping the timer
  // must discard it as well.
  ui->StopTimer();
  clock.Advance(500);
  ui->ProcessMessages();
  EXPECT_EQ(ticks, 1);
}

TEST_F(TerminalUiTest, MessageLoopQuitsAtEndOfInput) {
  Make(false);
  // The loop reads its input even when no user can answer, so the closed pipe is what ends it. No
  // idle handlers are set, which gives the plain hint checked below.
  input.CloseInput();
  ui->RunMessageLoop();
  EXPECT_TRUE(ui->TerminationRequested());
  EXPECT_NE(out.Text().find("Press Enter or Ctrl+D to quit\n"), std::string::npos);
}

TEST_F(TerminalUiTest, MessageLoopRunsCommandsUntilEnter) {
  Make(true);
  std::vector<std::string> commands;
  int quits = 0;
  // The three callbacks supply the hint text, run a command and handle quitting. The command
  // callback returns whether it knew the command; false leads to the "unknown command" message.
  ui->SetIdle({[] { return std::string("p = Program"); },
               [&](const std::string& c) {
                 commands.push_back(c);
                 return c == "p";
               },
               [&] {
                 ++quits;
                 ui->RequestTermination();
               }});
  // "P" arrives as "p", "x" is refused, and the empty line calls the quit callback, which asks for
  // termination. The last line must stay unread, or commands would hold a third entry.
  input.Type("P\nx\n\nnot read\n");
  ui->RunMessageLoop();
  EXPECT_EQ(commands, (std::vector<std::string>{"p", "x"}));
  EXPECT_EQ(quits, 1);
  EXPECT_NE(out.Text().find("p = Program; Enter or Ctrl+D quits"), std::string::npos);
  EXPECT_NE(out.Text().find("unknown command: x"), std::string::npos);
}

// While the loop is idle a press means quit, unlike at a prompt or during ProcessMessages. onStop
// is set only to prove that it is not called.
TEST_F(TerminalUiTest, CtrlCInTheMessageLoopQuitsWithoutAStop) {
  Make(true);
  int stops = 0;
  ui->onStop = [&] { ++stops; };
  presses.Press();
  ui->RunMessageLoop();
  EXPECT_TRUE(ui->TerminationRequested());
  EXPECT_EQ(stops, 0);
}

// --- the shell's dialogs on the terminal ------------------------------------------

class TerminalDialogTest : public test::TermAppFixture {};

TEST_F(TerminalDialogTest, PortDialogListsPortsAndTogglesOptions) {
  backend.AddPort("COM1");
  backend.AddPort("COM2").openAnswer = platform::SerialOpenStatus::InUse;
  AddCode(20);
  Started(true);
  // Each line that does not pick a usable port leaves the dialog open: 2 is refused because COM2
  // answers InUse, r toggles Restart, and 1 then ends it.
  input.Type("2\nr\n1\n");  // the busy port is refused; Restart checked; COM1
  EXPECT_TRUE(app->portDialog().ChoosePort());
  EXPECT_EQ(app->serial().SelectedPort(), "COM1");
  EXPECT_TRUE(app->portDialog().CBrst.checked);
  EXPECT_EQ(app->state().SerialChosen, 1);
  const std::string text = out.Text();
  EXPECT_NE(text.find("Choose port\n  1) COM1\n  2) COM2  (not available"), std::string::npos)
      << text;
  // Both states of the box must appear in the text, since the list is printed again after the
  // toggle.
  EXPECT_NE(text.find("  [ ] Restart (r)"), std::string::npos) << text;
  EXPECT_NE(text.find("  [x] Restart (r)"), std::string::npos) << text;
  EXPECT_NE(text.find("that port is not available"), std::string::npos);
}

TEST_F(TerminalDialogTest, PortDialogWithoutATerminalIsCancelledAsAStop) {
  backend.AddPort("COM1");
  AddCode(20);
  Started(false);
  EXPECT_FALSE(app->portDialog().ChoosePort());
  // Cancelling returns false and also sets the user stop, so the shell sees the same state as
  // after a Stop command.
  EXPECT_TRUE(app->stop().UserStopped());
  EXPECT_NE(out.Text().find("cancelled (no answer can be read from standard input)"),
            std::string::npos);
}

TEST_F(TerminalDialogTest, ChoiceDialogAnswersTheEntrysNumber) {
  AddCode(20);
  Started(true);
  app->choiceDialog().Fill("Firmware", "Which firmware?", {{"Panel", 4}, {"Keypad", 9}});
  // Row 2 of the sorted list is Panel, whose own number is 4. The result is that number, so the
  // sorting does not change what an entry means to the caller.
  input.Type("2\n");
  // The list is sorted: Keypad first.
  EXPECT_EQ(app->choiceDialog().Choose(*ui), 4);
  EXPECT_NE(out.Text().find("Which firmware?\n  1) Keypad\n  2) Panel\n"), std::string::npos)
      << out.Text();
}

TEST_F(TerminalDialogTest, ExpanderDialogTogglesEnabledEntries) {
  AddCode(20);
  Started(true);
  app::TISP_EXP& exp = app->expanderDialog();
  exp.Prepare(
      {{"Expander 1", true, false}, {"Expander 2", false, false}, {"Expander 3", true, true}},
      {1024, 768});
  // "n" clears every check, here that of Expander 3; "1" then checks Expander 1, "2" has no effect
  // on a disabled entry, and the empty line accepts with Ok.
  input.Type("n\n1\n2\n\n");
  EXPECT_EQ(ui->ShowModal(exp), platform::ModalResult::Ok);
  EXPECT_TRUE(exp.CLBexp.items[0].checked);
  EXPECT_FALSE(exp.CLBexp.items[1].checked) << "a disabled entry keeps its state";
  EXPECT_FALSE(exp.CLBexp.items[2].checked);
}

TEST_F(TerminalDialogTest, UnreadableExpanderListTakesThePrecheckedEntriesOnlyWhenUnattended) {
  // Without a terminal nobody can answer: an unattended run takes the
  // entries checked in advance; an attended one, or a list with nothing
  // checked (OK would only show it again), is cancelled.
  struct Case {
    bool unattended;
    bool anyChecked;
    platform::ModalResult result;
  };
  const Case cases[] = {{true, true, platform::ModalResult::Ok},
                        {false, true, platform::ModalResult::Cancel},
                        {true, false, platform::ModalResult::Cancel}};
  AddCode(20);
  Started(false);
  for (const Case& c : cases) {
    ui->unattended = [&c] { return c.unattended; };
    app::TISP_EXP& exp = app->expanderDialog();
    // The dialog is shared by all cases, so it is filled anew each time and no checks carry over
    // from the one before.
    exp.Prepare({{"Expander 1", true, false},
                 {"Expander 2", false, false},
                 {"Expander 3", true, c.anyChecked}},
                {1024, 768});
    EXPECT_EQ(ui->ShowModal(exp), c.result) << c.unattended << c.anyChecked;
    // Only Ok has entries to take: they are the ones prepared as checked, so Expander 3 stays
    // checked and Expander 1 is not added.
    if (c.result == platform::ModalResult::Ok) {
      EXPECT_FALSE(exp.CLBexp.items[0].checked);
      EXPECT_TRUE(exp.CLBexp.items[2].checked);
    }
  }
  EXPECT_NE(out.Text().find("the checked entries are taken (unattended run)"),
            std::string::npos)
      << out.Text();
}

}  // namespace
}  // namespace isp::term

namespace isp::term {
namespace {

TEST(SignalInterrupts, SignalsArriveAsPressesWithoutAHandler) {
  // Must exist before the first raise: the constructor blocks the signals, and an unblocked SIGINT
  // would by default end the test program.
  SignalInterrupts source;
  ASSERT_GE(source.Fd(), 0);
  EXPECT_EQ(source.Take(), 0);
  ::raise(SIGINT);  // blocked: it waits on the descriptor
  // Take also empties the source. The SIGTERM below therefore yields 2, not 3 with this press
  // counted again.
  EXPECT_EQ(source.Take(), 1);
  EXPECT_FALSE(source.Terminated());
  ::raise(SIGTERM);  // a termination counts as a press and a second one
  // Two presses at once amount to a stop followed by the abort, so a termination needs no second
  // signal; Terminated() tells it from two real presses of Ctrl+C.
  EXPECT_EQ(source.Take(), 2);
  EXPECT_TRUE(source.Terminated());
}

}  // namespace
}  // namespace isp::term
