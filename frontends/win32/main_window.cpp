/*
 * Builds the Win32 controls for the main window and keeps them matched to the form model in both
 * directions. A model change fires OnChange, which runs SyncFromModel. That compares the model
 * with the controls or with the applied values, pushes most differences through, and calls
 * SyncLayout for geometry. User input goes the other way: Handle turns clicks and list selections
 * into model updates or calls, and KeyPreview offers control characters to the model before a
 * control sees them. ApplyDpi rebuilds the fonts, discards remembered sizes and syncs again, so
 * the controls must already exist when it runs.
 */
#include "main_window.hpp"

#include <commctrl.h>

#include <algorithm>

namespace isp::win32ui {

namespace {

// Used both to create the window and in SyncLayout to turn a client size into an outer size. The
// two uses must agree, or the client area comes out the wrong size.
constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
constexpr int kIconSize = 31;

}  // namespace

// The controls are created first, then the model callbacks are installed, and ApplyDpi runs last
// because it sets fonts and syncs, touching every handle made here. Controls created without
// WS_VISIBLE stay hidden until a sync shows them. An empty Caption falls back to the built-in one.
MainWindow::MainWindow(app::TispFORM& form, WinUiPort& ui, const platform::ResourceStore& resources)
    : form_(form), ui_(ui), pictures_(resources) {
  Create(kStyle, WS_EX_CONTROLPARENT, nullptr,
         ControlText(form_.Caption.empty() ? app::TispFORM::kCaption : form_.Caption));

  tooltip_ = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd(),
                               nullptr, Instance(), nullptr);
  for (std::size_t i = 0; i < icons_.size(); ++i) {
    // Identifiers run on from kIopen, so index 2 gets 103, which is kIstop. Handle subtracts
    // kIopen to get back to the index, and Icon uses the same order.
    icons_[i] =
        MakeControl(hwnd(), WC_BUTTONW, WS_VISIBLE | BS_OWNERDRAW, kIopen + static_cast<int>(i));
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    // TTF_IDISHWND makes uId a window handle, so the tool is the button itself. TTF_SUBCLASS lets
    // the tooltip watch the button's mouse messages without any relaying here.
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = hwnd();
    tool.uId = reinterpret_cast<UINT_PTR>(icons_[i]);
    // The text starts empty because SyncFromModel sends the real hint once it differs from
    // appliedHints_, which also starts empty.
    tool.lpszText = const_cast<wchar_t*>(L"");
    ::SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  }
  lver_ = MakeControl(hwnd(), L"STATIC", WS_VISIBLE | SS_CENTER | SS_NOPREFIX, kLver);
  info1_ = std::make_unique<StatusWindow>(form_.Info1, hwnd());
  // Starting from the current width keeps the first SyncLayout from measuring the font again.
  appliedPictureWidth_ = form_.Info1PictureWidth;  // measured by the start-up
  cbMan_ = MakeControl(hwnd(), WC_BUTTONW, WS_TABSTOP | BS_AUTOCHECKBOX, kCBman);
  cbDoNotScan_ = MakeControl(hwnd(), WC_BUTTONW, WS_TABSTOP | BS_AUTOCHECKBOX, kCBdonotscan);
  lbHidDevs_ =
      MakeControl(hwnd(), WC_LISTBOXW, WS_TABSTOP | WS_VSCROLL | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT,
                  kLBhiddevs, WS_EX_CLIENTEDGE);
  statusBar_ = MakeControl(hwnd(), STATUSCLASSNAMEW, WS_VISIBLE, kStatusBar);
  // The log controls exist below the status bar and are never shown.
  mLog_ = MakeControl(hwnd(), WC_EDITW, ES_MULTILINE | ES_READONLY | WS_VSCROLL, kMlog,
                      WS_EX_CLIENTEDGE);
  cbLogComm_ = MakeControl(hwnd(), WC_BUTTONW, BS_AUTOCHECKBOX, kCBlogcomm);
  cbLogProg_ = MakeControl(hwnd(), WC_BUTTONW, BS_AUTOCHECKBOX, kCBlogprog);
  bClearLog_ = MakeControl(hwnd(), WC_BUTTONW, BS_PUSHBUTTON, kBclearlog);

  // Every status call is a full synchronous repaint, so that a step shows
  // even before the next message processing.
  form_.Info1.SetRepaintHandler([this] {
    ::InvalidateRect(info1_->hwnd(), nullptr, FALSE);
    // UpdateWindow paints the invalidated area before it returns, without waiting for the message
    // queue. A hidden display has nothing to paint.
    if (::IsWindowVisible(info1_->hwnd())) ::UpdateWindow(info1_->hwnd());
  });
  // This callback, the repaint handler and the key preview all capture this, so the destructor has
  // to remove them.
  form_.OnChange = [this] { SyncFromModel(); };
  // The window says the cause of a failure and the next step in its status
  // display.
  form_.AdviceInStatus = true;
  ui_.SetKeyPreview(hwnd(), [this](char key, HWND target) { return KeyPreview(key, target); });
  ApplyDpi(dpi());
}

MainWindow::~MainWindow() {
  // The form and the port are held by reference and can outlive this window. Detaching here, while
  // the handle and info1_ still exist, keeps a later model change or key from calling into a
  // destroyed object.
  ui_.ClearKeyPreview(hwnd());
  form_.OnChange = nullptr;
  form_.Info1.SetRepaintHandler(nullptr);
}

components::TVTImage& MainWindow::Icon(std::size_t i) {
  // The order must follow the identifiers kIopen to kIinfo, since an index here is an identifier
  // minus kIopen. The caller keeps i below 4.
  components::TVTImage* models[] = {&form_.Iopen, &form_.Iprogram, &form_.Istop, &form_.Iinfo};
  return *models[i];
}

void MainWindow::ApplyDpi(UINT dpi) {
  SetDpi(dpi);
  uiFont_.Reset(MakeUiFont(dpi));
  versionFont_.Reset(MakeFixedFont(15, dpi, true));
  listFont_.Reset(MakeFixedFont(12, dpi, false));
  // This gives the children the general font, so the version line and the device list must receive
  // their own fonts after it, not before.
  SetFontOfChildren(hwnd(), uiFont_.get());
  ::SendMessageW(lver_, WM_SETFONT, reinterpret_cast<WPARAM>(versionFont_.get()), TRUE);
  ::SendMessageW(lbHidDevs_, WM_SETFONT, reinterpret_cast<WPARAM>(listFont_.get()), TRUE);
  info1_->DpiChanged(dpi);
  // Neither width nor panel is compared by dpi, so an unchanged model would skip the layout.
  // Widths are at least 1, so -1 forces the window size and icon positions to be worked out again
  // at the new scale.
  appliedWidth_ = -1;
  appliedPanel_ = -1;
  SyncFromModel();
}

void MainWindow::SyncFromModel() {
  // Setting controls can send messages that change the model and raise OnChange again. Such a
  // nested call returns at once instead of starting a second pass over half-updated controls.
  if (syncing_) return;
  syncing_ = true;
  // The controls, not the window itself: the dialogs are owned by it and
  // must take input while it does not.
  const bool input = form_.Enabled && form_.ApplicationEnabled;
  for (std::size_t i = 0; i < icons_.size(); ++i) {
    components::TVTImage& model = Icon(i);
    // The hint goes both into the button's window text and into the tooltip, and is resent only
    // when it changes.
    if (appliedHints_[i] != model.Hint()) {
      appliedHints_[i] = model.Hint();
      const std::wstring hint = ControlText(model.Hint());
      ::SetWindowTextW(icons_[i], hint.c_str());
      TTTOOLINFOW tool{};
      tool.cbSize = sizeof(tool);
      // The tooltip control finds the tool by the pair hwnd and uId, so both must equal the values
      // used when the tool was added. The local hint string lives until SendMessage returns.
      tool.hwnd = hwnd();
      tool.uId = reinterpret_cast<UINT_PTR>(icons_[i]);
      tool.lpszText = const_cast<wchar_t*>(hint.c_str());
      ::SendMessageW(tooltip_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
    }
    // A button takes input only if its own model allows it and the form does too. With
    // ApplicationEnabled false, for example, an enabled icon is still shown disabled.
    ShowEnable(icons_[i], model.Visible(), model.Enabled() && input);
    ::InvalidateRect(icons_[i], nullptr, FALSE);
  }
  SetText(lver_, form_.Lver.text);
  ShowEnable(lver_, form_.Lver.visible, input);

  auto check = [&](HWND box, const app::CheckBox& model) {
    // Works on a copy, so that blocking input for the whole form never overwrites the box's own
    // enabled flag in the model.
    app::CheckBox shown = model;
    shown.enabled = model.enabled && input;
    SyncCheckBox(box, shown);
    Place(*this, box, model.place);
  };
  check(cbMan_, form_.CBman);
  check(cbDoNotScan_, form_.CBdonotscan);
  check(cbLogComm_, form_.CBlogcomm);
  check(cbLogProg_, form_.CBlogprog);
  ShowEnable(bClearLog_, form_.Bclearlog.visible, input);
  ShowEnable(mLog_, form_.Mlog.visible, input);

  {
    const auto& items = form_.LBhiddevs.items;
    // The list is compared row by row and refilled only on a difference, since a refill would
    // reset its scroll position on every sync.
    bool same =
        static_cast<std::size_t>(::SendMessageW(lbHidDevs_, LB_GETCOUNT, 0, 0)) == items.size();
    for (std::size_t i = 0; same && i < items.size(); ++i) {
      const LRESULT n = ::SendMessageW(lbHidDevs_, LB_GETTEXTLEN, i, 0);
      // LB_GETTEXTLEN leaves out the terminator but LB_GETTEXT writes it. A row of 5 characters
      // needs a buffer of 6, which is cut back to 5 before comparing. An error result of -1 counts
      // as length 0.
      std::wstring text(static_cast<std::size_t>(std::max<LRESULT>(n, 0)) + 1, L'\0');
      ::SendMessageW(lbHidDevs_, LB_GETTEXT, i, reinterpret_cast<LPARAM>(text.data()));
      text.resize(static_cast<std::size_t>(std::max<LRESULT>(n, 0)));
      same = text == ControlText(items[i]);
    }
    if (!same) {
      ::SendMessageW(lbHidDevs_, LB_RESETCONTENT, 0, 0);
      for (const auto& item : items)
        ::SendMessageW(lbHidDevs_, LB_ADDSTRING, 0,
                       reinterpret_cast<LPARAM>(ControlText(item).c_str()));
    }
    // Passing -1 to LB_SETCURSEL clears the selection. This comes after the refill, because
    // resetting the content loses the selected row. LB_SETCURSEL sends no LBN_SELCHANGE, so the
    // model is not written back.
    const WPARAM index =
        form_.LBhiddevs.itemIndex ? static_cast<WPARAM>(*form_.LBhiddevs.itemIndex) : WPARAM(-1);
    ::SendMessageW(lbHidDevs_, LB_SETCURSEL, index, 0);
    Place(*this, lbHidDevs_, form_.LBhiddevs.place);
    ShowEnable(lbHidDevs_, form_.LBhiddevs.visible, form_.LBhiddevs.enabled && input);
  }

  for (std::size_t i = 0; i < form_.StatusBar1.size(); ++i) {
    const std::wstring text = ControlText(form_.StatusBar1[i].text);
    std::wstring shown(512, L'\0');
    const LRESULT got =
        ::SendMessageW(statusBar_, SB_GETTEXTW, i, reinterpret_cast<LPARAM>(shown.data()));
    // The low word of the result is the text length. Text is sent only when it differs, which
    // avoids needless repaints of the status bar.
    shown.resize(static_cast<std::size_t>(LOWORD(got)));
    if (shown != text)
      ::SendMessageW(statusBar_, SB_SETTEXTW, i, reinterpret_cast<LPARAM>(text.c_str()));
  }

  SyncLayout();

  // The comparison is with the last model position applied, not with the window's real one, so a
  // window the user has dragged stays where it is until the model itself changes.
  if (form_.Left != appliedLeft_ || form_.Top != appliedTop_) {
    ::SetWindowPos(hwnd(), nullptr, Scale(form_.Left), Scale(form_.Top), 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    appliedLeft_ = form_.Left;
    appliedTop_ = form_.Top;
  }
  if (form_.Visible && !::IsWindowVisible(hwnd())) {
    ::ShowWindow(hwnd(), SW_SHOW);
    ::UpdateWindow(hwnd());
  }
  // Focus moves only when the requested name changes. Otherwise each sync would pull the focus
  // back from wherever the user had put it.
  if (form_.FocusedControl != appliedFocus_) {
    appliedFocus_ = form_.FocusedControl;
    if (appliedFocus_ == "CBdonotscan" && ::IsWindowVisible(cbDoNotScan_)) ::SetFocus(cbDoNotScan_);
  }
  syncing_ = false;
}

void MainWindow::SyncLayout() {
  // The expander file server widens the window while it runs and restores
  // it when it ends.
  const int width = std::max(form_.Width, 1);
  if (width != appliedWidth_) {
    appliedWidth_ = width;
    // The model gives the client size, so the frame and caption are added for the current dpi
    // before the window is resized. The height is fixed and only the width varies.
    RECT outer{0, 0, Scale(width), Scale(app::TispFORM::kClientHeight)};
    ::AdjustWindowRectExForDpi(&outer, kStyle, FALSE, WS_EX_CONTROLPARENT, dpi());
    ::SetWindowPos(hwnd(), nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    ::SendMessageW(statusBar_, WM_SIZE, 0, 0);
    // Starts at kClientHeight, just past the bottom of the client area, and follows the width.
    Place(*this, mLog_, {0, app::TispFORM::kClientHeight, width, 100});
    for (std::size_t i = 0; i < icons_.size(); ++i)
      Place(*this, icons_[i], {8 + 40 * static_cast<int>(i), 8, kIconSize, kIconSize});
  }
  Place(*this, lver_, form_.Lver.place);
  Place(*this, info1_->hwnd(), form_.Info1Place);
  if (form_.Info1PictureWidth != appliedPictureWidth_) {
    // The display measures its grid for the new picture at its next clear.
    appliedPictureWidth_ = form_.Info1PictureWidth;
    // Runs only for a changed picture width, as it creates a font and hands new metrics to the
    // model.
    MeasureStatusFont(form_.Info1, appliedPictureWidth_, form_.Info1Place.height);
  }
  const int panel = form_.StatusBar1[0].width;
  if (panel != appliedPanel_) {
    appliedPanel_ = panel;
    // Each entry is the right edge of a part, and -1 means up to the bar's end. A panel of 120 at
    // 96 dpi gives {120, -1}; a panel of 0 gives {-1, -1}, so the first part takes the whole
    // width.
    int parts[2] = {panel > 0 ? Scale(panel) : -1, -1};
    ::SendMessageW(statusBar_, SB_SETPARTS, 2, reinterpret_cast<LPARAM>(parts));
  }
}

// Returning true consumes the character, so the port does not dispatch it. The form is asked
// first, then the handler of the log or list if that control was the target.
bool MainWindow::KeyPreview(char key, HWND target) {
  if (form_.FormKeyPress(key)) return true;
  if (target == mLog_ && form_.MlogKeyPress(key)) return true;
  if (target == lbHidDevs_ && form_.LBhiddevsKeyPress(key)) return true;
  // The window's own keys never reach its controls (a check box would take
  // ESC or Ctrl+letters otherwise).
  return key == app::TispFORM::kEsc || key == app::TispFORM::kCtrlI ||
         key == app::TispFORM::kCtrlO || key == app::TispFORM::kCtrlP;
}

LRESULT MainWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND: {
      const int id = LOWORD(wParam);
      const int code = HIWORD(wParam);
      if (id >= kIopen && id <= kIinfo && code == BN_CLICKED) {
        // Identifier 103 gives index 2, the Istop model. What the click does is decided there.
        Icon(static_cast<std::size_t>(id - kIopen)).Click();
        return 0;
      }
      if (id == kCBman && code == BN_CLICKED) {
        // BS_AUTOCHECKBOX has already toggled the box when BN_CLICKED arrives, so the new state is
        // simply copied to the model.
        form_.CBman.checked = ::SendMessageW(cbMan_, BM_GETCHECK, 0, 0) == BST_CHECKED;
        return 0;
      }
      if (id == kCBdonotscan && code == BN_CLICKED) {
        form_.CBdonotscan.checked = ::SendMessageW(cbDoNotScan_, BM_GETCHECK, 0, 0) == BST_CHECKED;
        return 0;
      }
      if (id == kLBhiddevs && code == LBN_SELCHANGE) {
        const LRESULT row = ::SendMessageW(lbHidDevs_, LB_GETCURSEL, 0, 0);
        // LB_GETCURSEL returns a negative value when no row is selected, which becomes an empty
        // itemIndex.
        if (row >= 0)
          form_.LBhiddevs.itemIndex = static_cast<std::size_t>(row);
        else
          form_.LBhiddevs.itemIndex.reset();
        return 0;
      }
      if (id == kLBhiddevs && code == LBN_DBLCLK) {
        if (form_.OnHidListDoubleClick) form_.OnHidListDoubleClick();
        return 0;
      }
      break;
    }
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
      const int id = static_cast<int>(item->CtlID);
      if (id < kIopen || id > kIinfo) break;
      ::FillRect(item->hDC, &item->rcItem, ::GetSysColorBrush(COLOR_BTNFACE));
      // The background is filled first because Draw blends the picture over what is already there.
      // A missing picture leaves a plain button face.
      const Picture& picture =
          pictures_.Find(Icon(static_cast<std::size_t>(id - kIopen)).PictureName());
      Pictures::Draw(item->hDC, picture, item->rcItem);
      return TRUE;
    }
    case WM_CLOSE:
      // The model decides whether closing is allowed. Returning 0 in both cases keeps the default
      // handling from destroying the window, so its controls remain usable while hidden.
      if (form_.FormClose()) ::ShowWindow(hwnd(), SW_HIDE);
      return 0;
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      ::SetWindowPos(hwnd(), nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      // The suggested rectangle sets the position on the new monitor. ApplyDpi then works out the
      // size again from the model's width without moving the window.
      ApplyDpi(HIWORD(wParam));
      return 0;
    }
    // A status bar places itself along the parent's bottom edge when it is sent WM_SIZE.
    case WM_SIZE:
      ::SendMessageW(statusBar_, WM_SIZE, 0, 0);
      break;
    default:
      break;
  }
  return Window::Handle(message, wParam, lParam);
}

}  // namespace isp::win32ui
