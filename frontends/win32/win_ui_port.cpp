/*
 * Provides the program's message pump, modal boxes, timer and window title on Win32. Messages
 * fetched by the three loops here go through Dispatch, which tries the window's key preview, then
 * the dialog manager, then normal delivery. ModalLoop runs nested loops and keeps a stack of open
 * windows, so that a new box is owned by the innermost one. A shared termination flag ends the
 * loops and makes later box requests return their cancelling or default answer at once. Windows
 * register their key previews and dialog views here, and those entries are plain handles and
 * pointers.
 */
#include "win_ui_port.hpp"

#include <commctrl.h>

#include <algorithm>
#include <memory>

namespace isp::win32ui {

namespace {

using platform::BoxAnswer;
using platform::BoxButtons;
using platform::BoxType;

constexpr UINT_PTR kTimerId = 1;
// Lies above the standard button identifiers such as IDYES and IDNO, so AnswerOf can tell them
// apart in one switch.
constexpr int kYesToAllId = 100;

UINT IconOf(BoxType type) {
  switch (type) {
    case BoxType::Information:
      return MB_ICONINFORMATION;
    case BoxType::Confirmation:
      return MB_ICONQUESTION;
    case BoxType::Warning:
      return MB_ICONWARNING;
    case BoxType::Error:
      return MB_ICONERROR;
  }
  return MB_ICONINFORMATION;
}

// Closing a question box without a button counts as its safe answer.
BoxAnswer AnswerOf(int button, BoxButtons buttons) {
  // Anything not listed, including IDCANCEL and the 0 used for a failed or skipped box, takes the
  // default: Ok for a box with just OK, otherwise No.
  switch (button) {
    case IDYES:
      return BoxAnswer::Yes;
    case kYesToAllId:
      return BoxAnswer::YesToAll;
    case IDNO:
      return BoxAnswer::No;
    case IDOK:
      return BoxAnswer::Ok;
    default:
      return buttons == BoxButtons::Ok ? BoxAnswer::Ok : BoxAnswer::No;
  }
}

bool IsKeyboardMessage(UINT message) {
  // The range takes in key presses and releases, characters and their Alt variants.
  return message >= WM_KEYFIRST && message <= WM_KEYLAST;
}

// The choice box and the input box: a question, a drop-down list or an edit
// line, OK and Cancel (Enter and ESC through the dialog manager).
class AskBox : public Window {
 public:
  // The font is made before Layout, which measures the question with it. The buttons carry IDOK
  // and IDCANCEL because the dialog manager sends those identifiers for Enter and ESC.
  AskBox(HWND owner, const std::string& caption, const std::string& text, bool list,
         const std::string& okCaption, const std::string& cancelCaption)
      : list_(list) {
    Create(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, WS_EX_DLGMODALFRAME, owner,
           ControlText(caption));
    font_.Reset(MakeUiFont(dpi()));
    label_ = MakeControl(hwnd(), L"STATIC", WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 0);
    ::SetWindowTextW(label_, ControlText(text).c_str());
    field_ = list ? MakeControl(hwnd(), WC_COMBOBOXW,
                                WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 10)
                  : MakeControl(hwnd(), WC_EDITW, WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, 10,
                                WS_EX_CLIENTEDGE);
    ok_ = MakeControl(hwnd(), WC_BUTTONW, WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, IDOK);
    cancel_ = MakeControl(hwnd(), WC_BUTTONW, WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, IDCANCEL);
    ::SetWindowTextW(ok_, ControlText(okCaption).c_str());
    ::SetWindowTextW(cancel_, ControlText(cancelCaption).c_str());
    SetFontOfChildren(hwnd(), font_.get());
    Layout(owner);
  }
  HWND field() const { return field_; }
  bool done() const { return done_; }
  bool ok() const { return ok_pressed_; }

 private:
  // Works in 96-dpi units and sizes the box to the wrapped question, then centres it.
  void Layout(HWND owner) {
    constexpr int kWidth = 380;
    HDC dc = ::GetDC(hwnd());
    HGDIOBJ old = ::SelectObject(dc, font_.get());
    RECT text{0, 0, Scale(kWidth - 24), 0};
    const std::wstring label = GetText(label_);
    ::DrawTextW(dc, label.c_str(), -1, &text, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    ::SelectObject(dc, old);
    ::ReleaseDC(hwnd(), dc);
    // DrawText measured in device pixels, so the height is converted back before it joins the
    // other units. At 144 dpi, 45 pixels become 30, giving fieldTop 50, buttonsTop 88 and a height
    // of 126.
    const int labelHeight = MulDiv(text.bottom, kBaseDpi, static_cast<int>(dpi()));
    const int fieldTop = 12 + labelHeight + 8;
    const int buttonsTop = fieldTop + 24 + 14;
    const int height = buttonsTop + 26 + 12;
    Place(*this, label_, {12, 12, kWidth - 24, labelHeight});
    // A drop-down list's height includes its opened part, hence the extra 200. The closed field
    // still takes up one line.
    Place(*this, field_, {12, fieldTop, kWidth - 24, list_ ? 24 + 200 : 24});
    Place(*this, ok_, {kWidth - 12 - 172, buttonsTop, 80, 26});
    Place(*this, cancel_, {kWidth - 12 - 84, buttonsTop, 80, 26});
    RECT outer{0, 0, Scale(kWidth), Scale(height)};
    ::AdjustWindowRectExForDpi(&outer, static_cast<DWORD>(::GetWindowLongW(hwnd(), GWL_STYLE)),
                               FALSE, static_cast<DWORD>(::GetWindowLongW(hwnd(), GWL_EXSTYLE)),
                               dpi());
    RECT area{};
    // Centres on a visible owner, otherwise on the work area. An owner from x 100 to 900 and a box
    // 400 wide give x 300.
    if (owner && ::IsWindowVisible(owner))
      ::GetWindowRect(owner, &area);
    else
      ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    const int w = outer.right - outer.left;
    const int h = outer.bottom - outer.top;
    ::SetWindowPos(hwnd(), nullptr, area.left + (area.right - area.left - w) / 2,
                   area.top + (area.bottom - area.top - h) / 2, w, h,
                   SWP_NOZORDER | SWP_NOACTIVATE);
  }

  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam) override {
    switch (message) {
      case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
          // Just records the answer. The window is not destroyed here, because the caller still
          // reads the field after the loop has ended.
          ok_pressed_ = LOWORD(wParam) == IDOK;
          done_ = true;
          return 0;
        }
        break;
      case DM_GETDEFID:
        // The dialog manager asks for the default button when Enter is pressed. As this is not a
        // real dialog window, it has to answer itself.
        return MAKELRESULT(IDOK, DC_HASDEFID);
      case WM_CLOSE:
        // ok_pressed_ stays false, so closing by the frame counts as Cancel.
        done_ = true;
        return 0;
      default:
        break;
    }
    return Window::Handle(message, wParam, lParam);
  }

  bool list_;
  Font font_;
  HWND label_ = nullptr;
  HWND field_ = nullptr;
  HWND ok_ = nullptr;
  HWND cancel_ = nullptr;
  bool done_ = false;
  bool ok_pressed_ = false;
};

}  // namespace

WinUiPort::TimerWindow::TimerWindow(WinUiPort& port) : port_(port) {
  // A message-only window: it is never shown and exists to receive the timer and the wake-up
  // message.
  Create(0, 0, HWND_MESSAGE);
}

LRESULT WinUiPort::TimerWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_TIMER && wParam == kTimerId) {
    // StopTimer empties the callback, and a tick already in the queue can still arrive afterwards,
    // hence the check.
    if (port_.onTick_) port_.onTick_();
    return 0;
  }
  return Window::Handle(message, wParam, lParam);
}

WinUiPort::WinUiPort() : timerWindow_(*this) {}

WinUiPort::~WinUiPort() {
  StopTimer();
}

void WinUiPort::SetMainWindow(HWND window) {
  main_ = window;
  // The title may be set before the window exists. It is kept in title_ and applied here.
  if (main_ && !title_.empty()) ::SetWindowTextW(main_, Wide(title_).c_str());
}

void WinUiPort::RegisterDialog(const platform::Dialog& dialog, DialogView& view) {
  // Keyed by the dialog's address and stored as a bare pointer, so both objects must outlive their
  // use in ShowModal.
  views_[&dialog] = &view;
}

void WinUiPort::SetKeyPreview(HWND root, KeyPreview preview) {
  previews_[root] = std::move(preview);
}

HWND WinUiPort::BoxOwner() const {
  // The innermost open modal window owns the next box; without one it is the main window.
  return modalStack_.empty() ? main_ : modalStack_.back();
}

// Handles control characters only, meaning codes below 32. Ctrl+P, for example, arrives as 16.
// They come as WM_CHAR, which TranslateMessage makes from an earlier key press. Returning true
// means the key has been used up.
bool WinUiPort::PreviewKey(const MSG& msg) {
  if (msg.message != WM_CHAR || msg.wParam >= 32 || !msg.hwnd) return false;
  const char key = static_cast<char>(msg.wParam);
  // Tab and Backspace arrive as 9 and 8 too: only with Ctrl are they
  // Ctrl+I and Ctrl+H.
  if ((key == 9 || key == 8) && ::GetKeyState(VK_CONTROL) >= 0) return false;
  // The message names the focused child, while previews are registered by top-level window.
  const HWND root = ::GetAncestor(msg.hwnd, GA_ROOT);
  const auto it = previews_.find(root);
  if (it == previews_.end()) return false;
  // The handler may show a modal window that changes the map: call a copy.
  const KeyPreview preview = it->second;
  return preview(key, msg.hwnd);
}

void WinUiPort::Dispatch(MSG& msg) {
  if (PreviewKey(msg)) return;
  if (msg.hwnd && IsKeyboardMessage(msg.message)) {
    const HWND root = ::GetAncestor(msg.hwnd, GA_ROOT);
    const bool shellWindow = previews_.count(root) != 0;
    // The shell's windows take ESC, Enter and the Ctrl keys through their
    // key preview (as characters); the dialog manager moves the focus
    // (Tab, arrows) and takes the Alt shortcuts. The other windows (the
    // choice and input boxes) are left to the dialog manager entirely.
    bool navigation = !shellWindow;
    if (shellWindow && msg.message == WM_KEYDOWN) {
      const bool ctrl = ::GetKeyState(VK_CONTROL) < 0;
      // Ctrl+Tab is left out. VK_LEFT to VK_DOWN are four consecutive codes, covering all the
      // arrow keys.
      navigation =
          (msg.wParam == VK_TAB && !ctrl) || (msg.wParam >= VK_LEFT && msg.wParam <= VK_DOWN);
    }
    if (shellWindow && (msg.message == WM_SYSCHAR || msg.message == WM_SYSKEYDOWN))
      navigation = true;
    // When the dialog manager returns true it has already processed the message, and dispatching
    // it again would handle the key twice.
    if (navigation && ::IsDialogMessageW(root, &msg)) return;
  }
  ::TranslateMessage(&msg);
  ::DispatchMessageW(&msg);
}

// Empties the queue without waiting, so that long work can keep the windows alive. Handlers run
// inside this call and can change state the caller relies on.
void WinUiPort::ProcessMessages() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      terminationRequested_ = true;
      return;
    }
    Dispatch(msg);
  }
}

void WinUiPort::RequestTermination() {
  terminationRequested_ = true;
  // Wakes the loop that waits for a message; modal loops end on the flag.
  if (timerWindow_.hwnd()) ::PostMessageW(timerWindow_.hwnd(), WM_NULL, 0, 0);
}

void WinUiPort::RunMessageLoop() {
  while (!terminationRequested_) {
    MSG msg;
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    // GetMessage returns 0 for WM_QUIT and -1 for an error. Testing for zero alone would loop on
    // errors.
    if (got <= 0) {
      terminationRequested_ = true;
      break;
    }
    Dispatch(msg);
  }
}

void WinUiPort::ModalLoop(HWND window, const std::function<bool()>& done) {
  // Must be read before `window` is pushed, or the window would be taken as its own owner.
  const HWND owner = BoxOwner();
  // An owner that was already disabled is left that way afterwards.
  const bool ownerEnabled = owner && ::IsWindowEnabled(owner);
  if (owner) ::EnableWindow(owner, FALSE);
  modalStack_.push_back(window);
  ::ShowWindow(window, SW_SHOW);
  ::SetForegroundWindow(window);
  // Ends on an answer, on termination or when the window has been destroyed, since a destroyed
  // window could never deliver an answer.
  while (!done() && !terminationRequested_ && ::IsWindow(window)) {
    MSG msg;
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    if (got <= 0) {
      // The quit message is consumed here, so the flag is what tells the enclosing loops to stop
      // as well.
      terminationRequested_ = true;
      break;
    }
    Dispatch(msg);
  }
  modalStack_.pop_back();
  // The owner takes input again before the window goes, so that it becomes
  // the active window.
  if (owner && ownerEnabled) ::EnableWindow(owner, TRUE);
  // The window is hidden, not destroyed. Its owner reads the result from it and can show it again.
  if (::IsWindow(window)) ::ShowWindow(window, SW_HIDE);
  if (owner) ::SetActiveWindow(owner);
}

BoxAnswer WinUiPort::ShowMessage(const platform::MessageBoxRequest& request) {
  if (terminationRequested_) return AnswerOf(0, request.buttons);
  const std::wstring text = ControlText(request.text);
  const HWND owner = BoxOwner();
  // A standard message box has no "Yes to all" button, so this case uses a task dialog with its
  // own three buttons.
  if (request.buttons == BoxButtons::YesNoYesToAll) {
    const TASKDIALOG_BUTTON buttons[] = {
        {IDYES, L"&Yes"}, {IDNO, L"&No"}, {kYesToAllId, L"Yes to &all"}};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof(config);
    config.hwndParent = owner;
    config.pszWindowTitle = kBoxTitle;
    config.pszContent = text.c_str();
    config.pButtons = buttons;
    config.cButtons = 3;
    config.nDefaultButton = IDYES;
    switch (request.type) {
      case BoxType::Warning:
        config.pszMainIcon = TD_WARNING_ICON;
        break;
      case BoxType::Error:
        config.pszMainIcon = TD_ERROR_ICON;
        break;
      case BoxType::Information:
        config.pszMainIcon = TD_INFORMATION_ICON;
        break;
      case BoxType::Confirmation:
        // Task dialogs have no predefined question icon, so the system's is loaded as a handle,
        // and this flag makes the dialog read hMainIcon instead of pszMainIcon.
        config.dwFlags |= TDF_USE_HICON_MAIN;
        config.hMainIcon = ::LoadIconW(nullptr, IDI_QUESTION);
        break;
    }
    int pressed = 0;
    // If the dialog cannot be shown, 0 makes AnswerOf return No.
    if (::TaskDialogIndirect(&config, &pressed, nullptr, nullptr) != S_OK) pressed = 0;
    return AnswerOf(pressed, request.buttons);
  }
  const UINT buttons = request.buttons == BoxButtons::Ok ? MB_OK : MB_YESNO;
  const int pressed = ::MessageBoxW(owner, text.c_str(), kBoxTitle,
                                    buttons | IconOf(request.type) | MB_SETFOREGROUND);
  return AnswerOf(pressed, request.buttons);
}

platform::ChoiceResult WinUiPort::ShowChoice(const platform::ChoiceRequest& request) {
  platform::ChoiceResult result;
  if (terminationRequested_) return result;
  AskBox box(BoxOwner(), request.caption, request.text, true, request.okCaption,
             request.cancelCaption);
  // The combo box is not sorted, so a row's index is also the index in request.entries.
  for (const auto& e : request.entries)
    ::SendMessageW(box.field(), CB_ADDSTRING, 0,
                   reinterpret_cast<LPARAM>(ControlText(e.text).c_str()));
  ::SetFocus(box.field());
  ModalLoop(box.hwnd(), [&] { return box.done(); });
  result.ok = box.ok();
  const LRESULT index = ::SendMessageW(box.field(), CB_GETCURSEL, 0, 0);
  // CB_ERR means no row was chosen, and selected keeps its initial value. A row is reported even
  // after Cancel, so callers should look at ok first.
  if (index != CB_ERR) result.selected = static_cast<std::size_t>(index);
  return result;
}

std::optional<std::string> WinUiPort::ShowInput(const platform::InputRequest& request) {
  if (terminationRequested_) return std::nullopt;
  AskBox box(BoxOwner(), request.caption, request.prompt, false, "OK", "Cancel");
  ::SetWindowTextW(box.field(), ControlText(request.defaultText).c_str());
  ::SendMessageW(box.field(), EM_SETSEL, 0, -1);
  ::SetFocus(box.field());
  ModalLoop(box.hwnd(), [&] { return box.done(); });
  // No value means cancelled, closed or terminated. OK on an empty line gives an empty string
  // instead.
  if (!box.ok()) return std::nullopt;
  return Utf8(GetText(box.field()));
}

platform::ModalResult WinUiPort::ShowModal(platform::Dialog& dialog) {
  const auto it = views_.find(&dialog);
  // An unregistered dialog, or one requested during termination, is answered with Cancel without
  // being shown.
  if (it == views_.end() || terminationRequested_) return platform::ModalResult::Cancel;
  DialogView& view = *it->second;
  view.EnsureCreated(main_);
  // The loop ends on Result or ClosedByFrame, so both are prepared before it starts. The view is
  // synced and placed while still hidden, so it appears finished.
  dialog.BeginModal();
  view.ResetClosed();
  view.SyncFromModel();
  view.PlaceForShow();
  ModalLoop(view.Hwnd(),
            [&] { return dialog.Result() != platform::ModalResult::None || view.ClosedByFrame(); });
  const platform::ModalResult result = dialog.Result();
  // Closing the window without a button counts as Cancel.
  return result == platform::ModalResult::None ? platform::ModalResult::Cancel : result;
}

void WinUiPort::StartTimer(std::uint32_t intervalMs, std::function<void()> onTick) {
  onTick_ = std::move(onTick);
  // Starting again while the timer runs replaces it, because the window and identifier are the
  // same.
  timerActive_ = ::SetTimer(timerWindow_.hwnd(), kTimerId, intervalMs, nullptr) != 0;
}

void WinUiPort::StopTimer() {
  // Can be called repeatedly, or without a timer running, as the destructor does.
  if (timerActive_) ::KillTimer(timerWindow_.hwnd(), kTimerId);
  timerActive_ = false;
  onTick_ = nullptr;
}

void WinUiPort::SetTaskbarTitle(const std::string& title) {
  title_ = title;
  if (main_) ::SetWindowTextW(main_, ControlText(title).c_str());
}

std::optional<platform::WorkArea> WinUiPort::DesktopWorkArea() const {
  RECT area{};
  if (!::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) return std::nullopt;
  // In the layout's pixels (96 dpi), as the windows are placed.
  const int dpi = static_cast<int>(::GetDpiForSystem());
  // A width of 2880 pixels at 144 dpi is reported as 1920.
  return platform::WorkArea{MulDiv(area.right - area.left, kBaseDpi, dpi),
                            MulDiv(area.bottom - area.top, kBaseDpi, dpi)};
}

}  // namespace isp::win32ui
