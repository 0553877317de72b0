// The Win32 window program's views and UI port under Wine (on the display
// that windows.sh starts): the dialogs take the user's actions into their
// state objects and end their modal loops as the state objects say, and the
// message boxes report the button pressed. Each test acts from a timer while
// the modal window is shown, as a user would: through the controls'
// messages.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>
#include <objbase.h>

#include <functional>
#include <string>
#include <vector>

#include "app/dialogs.hpp"
#include "components/status_display.hpp"
#include "dialog_windows.hpp"
#include "status_window.hpp"
#include "win_ui_port.hpp"
#include "win_window.hpp"

namespace isp::win32ui {
namespace {

// Runs `act` once from the message loop, shortly after it was created.
class Later : public Window {
 public:
  // The window is message-only and its 50 ms timer is delivered by whatever loop the thread runs
  // next. Created just before a blocking modal call, it therefore acts from inside that call's own
  // loop.
  explicit Later(std::function<void()> act) : act_(std::move(act)) {
    Create(0, 0, HWND_MESSAGE);
    ::SetTimer(hwnd(), 1, 50, nullptr);
  }

 protected:
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message != WM_TIMER) return Window::Handle(message, wParam, lParam);
    ::KillTimer(hwnd(), 1);
    // The action is moved out and the member cleared before the call, because a moved-from
    // std::function has no specified content. With the timer already stopped, an action that runs
    // messages itself cannot start a second time.
    std::function<void()> act = std::move(act_);
    act_ = nullptr;
    if (act) act();
    return 0;
  }

 private:
  std::function<void()> act_;
};

class Win32ViewsTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, since the tests create their windows straight
  // away. ICC_WIN95_CLASSES includes the list view that the expander test looks up.
  static void SetUpTestSuite() {
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
    ::InitCommonControlsEx(&controls);
    RegisterWindowClass(::GetModuleHandleW(nullptr));
  }
  // Searches direct children only and returns the first match. A null text matches any caption; a
  // given one must match in full, including the ampersand of "&Ok".
  static HWND Control(HWND dialog, const wchar_t* cls, const wchar_t* text = nullptr) {
    return ::FindWindowExW(dialog, nullptr, cls, text);
  }
  WinUiPort ui;
};

TEST_F(Win32ViewsTest, ExpanderListTakesChecksOfEnabledEntriesOnly) {
  app::TISP_EXP dialog;
  // The first flag enables an entry and the second is its initial check, so the third entry starts
  // checked and the test clears it.
  dialog.Prepare({{"01  Zone expander", true, false},
                  {"02  Zone expander  up to date", false, false},
                  {"03  Keypad", true, true}},
                 platform::WorkArea{1280, 800});
  ExpanderDialogWindow view(dialog, ui);
  ui.RegisterDialog(dialog, view);
  // Filled from the list control while the dialog is still up, before Ok is clicked; the state
  // object is compared separately after the loop has ended.
  std::vector<bool> shown;
  Later act([&] {
    HWND list = Control(view.Hwnd(), WC_LISTVIEWW);
    ASSERT_NE(list, nullptr);
    ListView_SetCheckState(list, 0, TRUE);  // taken
    ListView_SetCheckState(list, 1, TRUE);  // a disabled entry refuses it
    ListView_SetCheckState(list, 2, FALSE);
    for (int i = 0; i < 3; ++i) shown.push_back(ListView_GetCheckState(list, i) != 0);
    ::SendMessageW(Control(view.Hwnd(), WC_BUTTONW, L"&Ok"), BM_CLICK, 0, 0);
  });
  EXPECT_EQ(ui.ShowModal(dialog), platform::ModalResult::Ok);
  EXPECT_EQ(shown, (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(dialog.CLBexp.items[0].checked);
  EXPECT_FALSE(dialog.CLBexp.items[1].checked);
  EXPECT_FALSE(dialog.CLBexp.items[2].checked);
}

TEST_F(Win32ViewsTest, AddressChoiceEndsWithTheKeysOfTheDialog) {
  struct Case {
    WPARAM key;
    std::optional<int> chosen;
  };
  // Both passes pick the third entry. Enter (13) returns its value 2, while ESC (27) must return
  // nothing in spite of the pick.
  for (const Case c : {Case{13, 2}, Case{27, std::nullopt}}) {
    app::TISP_ADR dialog;
    dialog.Fill("Card address", {{"Card 0", 0}, {"Card 1", 1}, {"Card 2", 2}});
    ListChoiceWindow view(dialog, ui);
    ui.RegisterDialog(dialog, view);
    // CB_SETCURSEL sends no CBN_SELCHANGE to the parent, so the notification that a user's pick
    // would cause is sent by hand. The key is posted, not sent, so that the modal loop takes it
    // from the queue after this action has returned.
    Later act([&] {
      HWND list = Control(view.Hwnd(), WC_COMBOBOXW);
      ASSERT_NE(list, nullptr);
      // The user picks the third entry, then presses the key in the list.
      ::SendMessageW(list, CB_SETCURSEL, 2, 0);
      ::SendMessageW(view.Hwnd(), WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(list), CBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(list));
      ::PostMessageW(list, WM_CHAR, c.key, 0);
    });
    EXPECT_EQ(dialog.Choose(ui), c.chosen) << "key " << c.key;
    // The dialog and its view end with this pass, but ui lives on into the next one, so their
    // registration is dropped first.
    ui.ClearDialogs();
  }
}

TEST_F(Win32ViewsTest, InfoWindowSelectsAllOnCtrlAAndClosesOnEsc) {
  app::TISP_INFO dialog;
  const std::string text = "Receiver D020   v2.14\r\nDetector D300   v1.07";
  // The text is two lines of 21 characters each, which is what 21 and 2 pass on.
  dialog.ShowText(text, 21, 2);
  InfoDialogWindow view(dialog, ui);
  ui.RegisterDialog(dialog, view);
  // Kept outside the action because the selection is read from the control after the modal loop
  // has ended; the window must still exist then.
  HWND memo = nullptr;
  Later act([&] {
    memo = Control(view.Hwnd(), WC_EDITW);
    ASSERT_NE(memo, nullptr);
    ::PostMessageW(memo, WM_CHAR, 1, 0);   // Ctrl+A
    ::PostMessageW(memo, WM_CHAR, 27, 0);  // ESC
  });
  EXPECT_EQ(ui.ShowModal(dialog), platform::ModalResult::Cancel);
  // Both lines and the line break count: 21 + 2 + 21 = 44.
  EXPECT_EQ(dialog.Minfo.selLength, text.size());
  // A failed ASSERT in the action returns from the lambda only, so the handle is checked again
  // here.
  ASSERT_NE(memo, nullptr);
  // The start values differ from the expected range, so a message that fills in nothing fails the
  // test.
  DWORD from = 1;
  DWORD to = 0;
  ::SendMessageW(memo, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
  EXPECT_EQ(from, 0u);
  EXPECT_EQ(to, static_cast<DWORD>(::GetWindowTextLengthW(memo)));
}

TEST_F(Win32ViewsTest, MessageBoxesReportTheButtonPressed) {
  struct Case {
    platform::BoxButtons buttons;
    int button;
    platform::BoxAnswer answer;
  };
  // Each button is found by its control id in the box. YesToAll has no standard id in this table
  // and is reached as 100.
  const Case cases[] = {
      {platform::BoxButtons::Ok, IDOK, platform::BoxAnswer::Ok},
      {platform::BoxButtons::YesNo, IDNO, platform::BoxAnswer::No},
      {platform::BoxButtons::YesNo, IDYES, platform::BoxAnswer::Yes},
      {platform::BoxButtons::YesNoYesToAll, 100, platform::BoxAnswer::YesToAll},
      {platform::BoxButtons::YesNoYesToAll, IDNO, platform::BoxAnswer::No},
  };
  for (const Case& c : cases) {
    // Shows that the answer came from the press, not from a box that ended by itself.
    bool clicked = false;
    Later act([&] {
      // #32770 is the system's window class for dialogs. The request carries no caption, so "ISP"
      // has to come from the port.
      HWND box = ::FindWindowW(L"#32770", L"ISP");
      ASSERT_NE(box, nullptr);
      HWND button = ::GetDlgItem(box, c.button);
      ASSERT_NE(button, nullptr);
      clicked = true;
      ::PostMessageW(button, BM_CLICK, 0, 0);
    });
    const platform::BoxAnswer answer =
        ui.ShowMessage({"Restore the default settings of the device?",
                        platform::BoxType::Confirmation, c.buttons});
    EXPECT_TRUE(clicked);
    EXPECT_EQ(answer, c.answer) << "button " << c.button;
  }
}

TEST_F(Win32ViewsTest, ChoiceAndInputBoxesReturnWhatWasEntered) {
  platform::ChoiceRequest choice;
  choice.caption = "Choose device";
  choice.text = "Several devices answered. Choose one:";
  choice.entries = {{"Keypad", 1}, {"Zone expander", 2}};
  Later pick([&] {
    HWND box = ::FindWindowW(nullptr, L"Choose device");
    ASSERT_NE(box, nullptr);
    ::SendMessageW(Control(box, WC_COMBOBOXW), CB_SETCURSEL, 1, 0);
    ::PostMessageW(Control(box, WC_BUTTONW, L"&Ok"), BM_CLICK, 0, 0);
  });
  const platform::ChoiceResult chosen = ui.ShowChoice(choice);
  EXPECT_TRUE(chosen.ok);
  // The result is the index in the list, not the entry's own value: "Zone expander" is at index 1
  // and carries 2.
  EXPECT_EQ(chosen.selected, std::optional<std::size_t>(1));

  // The input box: the default text replaced, Enter through the dialog
  // manager; ESC cancels.
  for (const WPARAM key : {WPARAM{VK_RETURN}, WPARAM{VK_ESCAPE}}) {
    // The key has to be posted, since the dialog manager handles Enter and ESC on messages taken
    // from the queue; a sent one would go straight to the edit control.
    Later type([&] {
      HWND box = ::FindWindowW(nullptr, L"Serial number");
      ASSERT_NE(box, nullptr);
      HWND edit = Control(box, WC_EDITW);
      ::SetWindowTextW(edit, L"SN-0042");
      ::PostMessageW(edit, WM_KEYDOWN, key, 0);
    });
    const std::optional<std::string> typed =
        ui.ShowInput({"Serial number", "The device's serial number:", "SN-0001"});
    // ESC gives no value even though the text had already been replaced.
    EXPECT_EQ(typed, key == VK_RETURN ? std::optional<std::string>("SN-0042") : std::nullopt);
  }
}

// A top-level window for the status display.
class Host : public Window {
 public:
  // Created without WS_VISIBLE; the test has the view paint into a bitmap, so nothing needs to be
  // on the screen.
  Host() { Create(WS_OVERLAPPED, 0, nullptr); }
};

TEST_F(Win32ViewsTest, StatusDisplayShadesTheRestOfTheLineInMaskMode) {
  components::TVTStatus status;
  status.VTinit(components::MakeColour(240, 240, 240), components::MakeColour(0, 0, 0));
  // The same 672 by 240 is used for the measuring, the view and the bitmap, so the coordinates of
  // the paint result are pixels of the bitmap.
  MeasureStatusFont(status, 672, 240);
  status.VTclear();
  status.VTadd("Programming");
  status.VTprogress(50, 100, 1);
  const components::StatusPaint paint = status.Paint();
  ASSERT_TRUE(paint.shade.has_value());
  const components::ShadeSpan s = *paint.shade;
  // The sample before the span lies at xFrom - 2, which must stay inside the bitmap.
  ASSERT_GT(s.xFrom, 2);

  Host host;
  StatusWindow view(status, host.hwnd());
  ::SetWindowPos(view.hwnd(), nullptr, 0, 0, 672, 240, SWP_NOZORDER);
  HDC screen = ::GetDC(nullptr);
  HDC dc = ::CreateCompatibleDC(screen);
  // Made from the screen's context, because a new memory context holds a monochrome bitmap and one
  // compatible with it would lose the colours.
  HBITMAP bitmap = ::CreateCompatibleBitmap(screen, 672, 240);
  HGDIOBJ old = ::SelectObject(dc, bitmap);
  ::SendMessageW(view.hwnd(), WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
  // Blank places: just inside and just before the span, and below the line.
  const COLORREF inside = ::GetPixel(dc, s.xFrom + 1, s.yFrom + 1);
  const COLORREF before = ::GetPixel(dc, s.xFrom - 2, s.yFrom + 1);
  const COLORREF below = ::GetPixel(dc, s.xFrom + 1, s.yTo + 3);
  ::SelectObject(dc, old);
  ::DeleteObject(bitmap);
  ::DeleteDC(dc);
  ::ReleaseDC(nullptr, screen);
  // Shading combines the two colours bit by bit, so the expected pixel is their AND and not the
  // shade colour itself.
  EXPECT_EQ(inside, paint.shadeColour & paint.background);
  EXPECT_EQ(before, paint.background);
  EXPECT_EQ(below, paint.background);
  // Guards the check above: a shade that left the background unchanged would pass it with nothing
  // drawn.
  EXPECT_NE(inside, paint.background);
}

}  // namespace
}  // namespace isp::win32ui
