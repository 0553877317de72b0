/*
 * Shows the program's dialog models as native Win32 windows: the model holds the state and the
 * windows mirror it. EnsureCreated makes the window once, has Build create the controls and then
 * sets the fonts; SyncFromModel copies captions, places, checks and lists from the model into the
 * controls. User input goes the other way: Handle passes WM_COMMAND and WM_NOTIFY to the
 * subclass's Command and Notify, which call the model's click methods or store a value in it.
 * After a handled command or key Finish syncs again, as long as the model has no result yet.
 * Layout sizes are in unscaled pixels and pass through the window's DPI, so SetDpi has to come
 * before fonts and placing.
 */
#include "dialog_windows.hpp"

#include <commctrl.h>

#include <algorithm>

#include "components/serial_port.hpp"

namespace isp::win32ui {

namespace {

constexpr DWORD kDialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
// WS_EX_CONTROLPARENT lets Tab navigation go down into child windows, which the radio buttons
// inside the scroll box need.
constexpr DWORD kDialogExStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;

// Control identifiers.
enum : int {
  kButton1 = 1001,
  kButton2,
  kButton3,
  kButton4,
  // Base of a range: an option's id is kOptions plus its index in options_. The seven options take
  // 1010 to 1016 and so stay below kList. kChoices is the base for the port choices and comes last
  // because their number is not fixed.
  kOptions = 1010,
  kList = 1020,
  kChoices = 2000,
};

HWND MakeButton(HWND parent, int id) {
  return MakeControl(parent, WC_BUTTONW, WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, id);
}

}  // namespace

// --- ScrollBox ----------------------------------------------------------------------

// A framed area with a vertical scroll bar around a panel that holds the
// port choices; the panel passes its controls' commands to the dialog.
class ScrollBox : public Window {
 public:
  class Panel : public Window {
   public:
    explicit Panel(HWND parent) { Create(WS_CHILD | WS_VISIBLE, WS_EX_CONTROLPARENT, parent); }

   protected:
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam) override {
      // Controls send their notifications to their direct parent, here the panel. GA_ROOT follows
      // the parent chain but not owners, so it ends at the dialog window and not at the dialog's
      // owner.
      if (message == WM_COMMAND || message == WM_NOTIFY)
        return ::SendMessageW(::GetAncestor(hwnd(), GA_ROOT), message, wParam, lParam);
      return Window::Handle(message, wParam, lParam);
    }
  };

  explicit ScrollBox(HWND parent) {
    Create(WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_CLIPCHILDREN,
           WS_EX_CLIENTEDGE | WS_EX_CONTROLPARENT, parent);
    panel_ = std::make_unique<Panel>(hwnd());
  }
  HWND panel() const { return panel_->hwnd(); }
  // The panel's size in pixels of the window.
  void SetContent(int width, int height) {
    // The height has to be stored before UpdateBar, which clamps the scroll position against it.
    // If the content became shorter, the panel is first placed at the old position and UpdateBar
    // then moves it to the clamped one.
    content_ = height;
    ::SetWindowPos(panel(), nullptr, 0, -pos_, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    UpdateBar();
  }
  // WM_DPICHANGED goes to top-level windows only, so the dialog hands its DPI down; the scroll
  // steps are scaled with it.
  void SetDpiOf(UINT dpi) { SetDpi(dpi); }

 protected:
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam) override {
    switch (message) {
      case WM_VSCROLL: {
        SCROLLINFO si{};
        si.cbSize = sizeof(si);
        // SIF_ALL includes nTrackPos, the full 32-bit thumb position; the message itself carries
        // only 16 bits of it.
        si.fMask = SIF_ALL;
        ::GetScrollInfo(hwnd(), SB_VERT, &si);
        int pos = si.nPos;
        const int line = Scale(17);
        switch (LOWORD(wParam)) {
          case SB_LINEUP:
            pos -= line;
            break;
          case SB_LINEDOWN:
            pos += line;
            break;
          case SB_PAGEUP:
            pos -= static_cast<int>(si.nPage);
            break;
          case SB_PAGEDOWN:
            pos += static_cast<int>(si.nPage);
            break;
          case SB_THUMBTRACK:
          case SB_THUMBPOSITION:
            pos = si.nTrackPos;
            break;
          // Codes such as SB_ENDSCROLL leave pos at the bar's current position, so the ScrollTo
          // below moves nothing.
          default:
            break;
        }
        ScrollTo(pos);
        return 0;
      }
      case WM_MOUSEWHEEL:
        // Turning the wheel away from the user gives a positive delta and scrolls up. One notch is
        // three lines of 17 layout pixels, 51 before scaling.
        ScrollTo(pos_ - GET_WHEEL_DELTA_WPARAM(wParam) / WHEEL_DELTA * 3 * Scale(17));
        return 0;
      // A new size changes the page and with it the furthest scroll position; the message still
      // goes on to the base class.
      case WM_SIZE:
        UpdateBar();
        break;
      default:
        break;
    }
    return Window::Handle(message, wParam, lParam);
  }

 private:
  // Brings the bar, pos_ and the panel into agreement. The bar's range is inclusive, hence
  // content_ - 1: with content 300 and a client height of 200 the range is 0 to 299, the page 200
  // and pos_ may run from 0 to 100. Content that fits forces pos_ to 0, and SIF_DISABLENOSCROLL
  // then greys the bar instead of hiding it, so the client width does not change.
  void UpdateBar() {
    RECT client{};
    ::GetClientRect(hwnd(), &client);
    SCROLLINFO si{};
    si.cbSize = sizeof(si);
    si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL;
    si.nMin = 0;
    si.nMax = std::max(content_ - 1, 0);
    si.nPage = static_cast<UINT>(client.bottom);
    pos_ = std::clamp(pos_, 0, std::max(content_ - static_cast<int>(client.bottom), 0));
    si.nPos = pos_;
    ::SetScrollInfo(hwnd(), SB_VERT, &si, TRUE);
    ::SetWindowPos(panel(), nullptr, 0, -pos_, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // Takes positions outside the range too, because UpdateBar clamps them; the callers need no
  // checks of their own.
  void ScrollTo(int pos) {
    pos_ = pos;
    UpdateBar();
  }

  std::unique_ptr<Panel> panel_;
  // Height of the panel in window pixels, already scaled.
  int content_ = 0;
  // Pixels scrolled down; the panel's top sits at -pos_.
  int pos_ = 0;
};

// --- ModalDialogWindow --------------------------------------------------------------

ModalDialogWindow::ModalDialogWindow(platform::Dialog& model, WinUiPort& ui, DWORD style)
    : model_(model), ui_(ui), style_(style) {}

// The key preview handler captures this, so it has to be removed before the object goes. It is
// registered only after the window was created, hence the test.
ModalDialogWindow::~ModalDialogWindow() {
  if (hwnd()) ui_.ClearKeyPreview(hwnd());
}

// Does nothing when the window exists, even if another owner is passed. Create comes first because
// the controls need a parent and the fonts a DPI. The common font follows Build since it goes to
// children that exist by then, and ApplyFonts comes last so that a subclass can replace it on
// single controls. The controls are not filled here; that is left to SyncFromModel.
void ModalDialogWindow::EnsureCreated(HWND owner) {
  if (hwnd()) return;
  Create(style_, kDialogExStyle, owner);
  Build();
  uiFont_.Reset(MakeUiFont(dpi()));
  SetFontOfChildren(hwnd(), uiFont_.get());
  ApplyFonts();
  ui_.SetKeyPreview(hwnd(), [this](char key, HWND) {
    // A hidden window takes no keys, and a key the model declines is reported as not taken.
    if (!::IsWindowVisible(hwnd()) || !model_.FormKeyPress(key)) return false;
    Finish();
    return true;
  });
}

// A handler may have changed anything in the model, so the controls are refreshed from it. Once a
// result is set the dialog is ending and a refresh would serve nothing.
void ModalDialogWindow::Finish() {
  if (model_.Result() == platform::ModalResult::None) SyncFromModel();
}

// Width and height are the client area in layout pixels; the frame is added for the window's DPI.
// The styles must be the ones given to Create, or the client area comes out in the wrong size.
void ModalDialogWindow::SetClientSize(int width, int height) {
  RECT outer{0, 0, Scale(width), Scale(height)};
  ::AdjustWindowRectExForDpi(&outer, style_, FALSE, kDialogExStyle, dpi());
  ::SetWindowPos(hwnd(), nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

namespace {

// The offset is never negative, so a window larger than the area starts at its top left corner and
// keeps its caption reachable: 1200 pixels in an area of 1000 would give -100 and is held at 0.
void CentreIn(HWND window, const RECT& area) {
  RECT r{};
  ::GetWindowRect(window, &r);
  const int w = r.right - r.left;
  const int h = r.bottom - r.top;
  ::SetWindowPos(window, nullptr, area.left + std::max(0L, (area.right - area.left - w) / 2),
                 area.top + std::max(0L, (area.bottom - area.top - h) / 2), 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

// The work area is that of the primary monitor, without the taskbar.
void ModalDialogWindow::CentreOnScreen() {
  RECT area{};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  CentreIn(hwnd(), area);
}

// Without a visible owner the screen is used. Unlike in CentreIn the offset may be negative, so a
// larger dialog overlaps its owner evenly: 600 pixels over an owner of 400 starts 100 to its left.
void ModalDialogWindow::CentreOnOwner() {
  const HWND owner = ::GetWindow(hwnd(), GW_OWNER);
  if (!owner || !::IsWindowVisible(owner)) return CentreOnScreen();
  RECT area{};
  ::GetWindowRect(owner, &area);
  RECT r{};
  ::GetWindowRect(hwnd(), &r);
  ::SetWindowPos(hwnd(), nullptr, area.left + (area.right - area.left - (r.right - r.left)) / 2,
                 area.top + (area.bottom - area.top - (r.bottom - r.top)) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT ModalDialogWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      // True means that the subclass knew the control; only then are the controls refreshed and
      // the message ended here.
      if (Command(LOWORD(wParam), HIWORD(wParam))) {
        Finish();
        return 0;
      }
      break;
    case WM_NOTIFY: {
      // A separate flag is needed because 0 is also a meaningful answer to a notification.
      bool handled = false;
      const LRESULT r = Notify(*reinterpret_cast<const NMHDR*>(lParam), handled);
      if (handled) return r;
      break;
    }
    case WM_CLOSE:
      // Only noted. The default handling would destroy the window, and the message does not reach
      // it.
      closed_ = true;
      return 0;
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      ::SetWindowPos(hwnd(), nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      // The new DPI has to be set before the fonts are made and before SyncFromModel, since both
      // scale by it. The sync then sizes the window and places its controls again.
      SetDpi(HIWORD(wParam));
      uiFont_.Reset(MakeUiFont(dpi()));
      SetFontOfChildren(hwnd(), uiFont_.get());
      ApplyFonts();
      SyncFromModel();
      return 0;
    }
    default:
      break;
  }
  return Window::Handle(message, wParam, lParam);
}

// --- PortDialogWindow ---------------------------------------------------------------

PortDialogWindow::PortDialogWindow(app::TISP_RS& model, WinUiPort& ui)
    : ModalDialogWindow(model, ui, kDialogStyle), model_(model) {}

// Defined here because deleting the scroll box needs the complete type, which only this file has.
PortDialogWindow::~PortDialogWindow() = default;

void PortDialogWindow::Build() {
  box_ = std::make_unique<ScrollBox>(hwnd());
  // The order of this list fixes the ids, and Command turns an id back into an index into
  // options_; both follow from the same loop.
  int id = kOptions;
  for (app::CheckBox* c : {&model_.CBslow, &model_.CBrst, &model_.CBrs485, &model_.CBdirectRS,
                           &model_.CBlogging, &model_.CBnoencryption, &model_.CBorbitex2expanders})
    options_.emplace_back(c, MakeControl(hwnd(), WC_BUTTONW, WS_TABSTOP | BS_AUTOCHECKBOX, id++));
  bScan_ = MakeButton(hwnd(), kButton1);
  bOk_ = MakeButton(hwnd(), kButton2);
  bCancel_ = MakeButton(hwnd(), kButton3);
  tooltip_ = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd(),
                               nullptr, Instance(), nullptr);
}

// Keeps the radio buttons while the captions are unchanged. A click on one leads through Command
// and Finish back to here, so rebuilding each time would destroy the button that is still sending
// its click and lose the focus. When a caption or the count differs, all are made anew.
void PortDialogWindow::RebuildChoices() {
  const auto& choices = model_.VTRS().Choices();
  bool same = choices.size() == choiceCaptions_.size();
  for (std::size_t i = 0; same && i < choices.size(); ++i)
    same = choiceCaptions_[i] == choices[i].caption;
  if (same && choices_.size() == choices.size()) return;
  for (HWND r : choices_) ::DestroyWindow(r);
  choices_.clear();
  choiceCaptions_.clear();
  for (std::size_t i = 0; i < choices.size(); ++i) {
    // BS_RADIOBUTTON does not check itself on a click, which leaves the decision to the model.
    // These buttons are made after EnsureCreated has given out the fonts, so each gets its font
    // here.
    HWND r = MakeControl(box_->panel(), WC_BUTTONW, WS_VISIBLE | WS_TABSTOP | BS_RADIOBUTTON,
                         kChoices + static_cast<int>(i));
    ::SendMessageW(r, WM_SETFONT, reinterpret_cast<WPARAM>(uiFont()), FALSE);
    ::SetWindowTextW(r, ControlText(choices[i].caption).c_str());
    choices_.push_back(r);
    choiceCaptions_.push_back(choices[i].caption);
  }
}

void PortDialogWindow::SyncFromModel() {
  SetText(hwnd(), model_.Caption);
  SetClientSize(app::TISP_RS::kClientWidth, app::TISP_RS::kClientHeight);
  Place(*this, box_->hwnd(), model_.VTRSPlace);
  // Has to come before SetContent and later scrolling, which work in scaled pixels.
  box_->SetDpiOf(dpi());
  RebuildChoices();
  const auto& choices = model_.VTRS().Choices();
  int bottom = 0;
  int right = 0;
  // The loop also collects the extent of the choices in layout pixels, from which the panel gets
  // its size below. For a box 200 wide and a choice at left 8 the button is at least 200 - 4 - 16
  // = 180 wide.
  for (std::size_t i = 0; i < choices.size() && i < choices_.size(); ++i) {
    HWND r = choices_[i];
    const components::PortChoice& c = choices[i];
    // At least as wide as the box, so that the whole caption is a target.
    const int width = std::max(c.width, model_.VTRSPlace.width - 4 - 2 * c.left);
    Place(*this, r, {c.left, c.top, width, c.height});
    const WPARAM state = c.checked ? BST_CHECKED : BST_UNCHECKED;
    // Set only when it differs, so that an unchanged button is not repainted at each sync.
    if (static_cast<WPARAM>(::SendMessageW(r, BM_GETCHECK, 0, 0)) != state)
      ::SendMessageW(r, BM_SETCHECK, state, 0);
    ShowEnable(r, true, c.enabled && model_.VTRSEnabled);
    bottom = std::max(bottom, c.top + c.height);
    right = std::max(right, c.left + width);
  }
  box_->SetContent(Scale(right), Scale(bottom + 8));
  // Removes the tips of the previous sync. A tool is found by window and id, and the ids run from
  // 0 to tools_ - 1, so this has to happen before the counter is reset.
  for (std::size_t i = 0; i < tools_; ++i) {
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    tool.hwnd = box_->panel();
    tool.uId = i;
    ::SendMessageW(tooltip_, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  }
  tools_ = 0;
  for (std::size_t i = 0; i < choices.size() && i < choices_.size(); ++i) {
    if (choices[i].hint.empty()) continue;
    // A named copy, because the tool structure points into it and it must live until the message
    // has been sent.
    std::wstring hint = ControlText(choices[i].hint);
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    tool.uFlags = TTF_SUBCLASS;
    tool.hwnd = box_->panel();
    // Counts only choices with a hint, so the ids have no gaps: hints on choices 0 and 2 get ids 0
    // and 1. The removal loop relies on that.
    tool.uId = tools_++;
    ::GetWindowRect(choices_[i], &tool.rect);
    ::MapWindowPoints(HWND_DESKTOP, box_->panel(), reinterpret_cast<POINT*>(&tool.rect), 2);
    tool.lpszText = hint.data();
    ::SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  }
  ShowEnable(box_->hwnd(), model_.VTRSVisible, true);
  for (auto& [m, box] : options_) {
    SyncCheckBox(box, *m);
    Place(*this, box, m->place, 137, 17);
  }
  SyncButton(bScan_, model_.Bscan);
  SyncButton(bOk_, model_.Bok);
  SyncButton(bCancel_, model_.Bcancel);
  Place(*this, bScan_, model_.Bscan.place);
  Place(*this, bOk_, model_.Bok.place);
  Place(*this, bCancel_, model_.Bcancel.place);

  const std::string& focus = model_.FocusedControl;
  // The model names a port choice as "VTRS:" and its index, so "VTRS:3" focuses the fourth button
  // if it exists and is enabled. With other names the focus stays where it is.
  if (focus.rfind("VTRS:", 0) == 0) {
    const std::size_t index = std::strtoul(focus.c_str() + 5, nullptr, 10);
    if (index < choices_.size() && ::IsWindowEnabled(choices_[index])) ::SetFocus(choices_[index]);
  }
}

bool PortDialogWindow::Command(int id, int code) {
  if (code != BN_CLICKED) return false;
  if (id == kButton1) {
    model_.BscanClick();
  } else if (id == kButton2) {
    model_.BokClick();
  } else if (id == kButton3) {
    model_.BcancelClick();
  } else if (id >= kOptions && id < kOptions + static_cast<int>(options_.size())) {
    auto& [m, box] = options_[static_cast<std::size_t>(id - kOptions)];
    // BS_AUTOCHECKBOX has already toggled the box when the click arrives, so its state is read
    // back and not inverted.
    m->checked = ::SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED;
  } else if (id >= kChoices && id < kChoices + static_cast<int>(choices_.size())) {
    // The component decides which choice is checked; the buttons follow.
    model_.VTRS().ClickChoice(id - kChoices);
  } else {
    return false;
  }
  return true;
}

// --- ListChoiceWindow ---------------------------------------------------------------

ListChoiceWindow::ListChoiceWindow(app::TISP_CH& model, WinUiPort& ui)
    : ListChoiceWindow(model, model.CBhardware, &model.STinfo, app::TISP_CH::kClientWidth,
                       app::TISP_CH::kClientHeight, ui) {}

ListChoiceWindow::ListChoiceWindow(app::TISP_ADR& model, WinUiPort& ui)
    : ListChoiceWindow(model, model.CBadr, nullptr, app::TISP_ADR::kClientWidth,
                       app::TISP_ADR::kClientHeight, ui) {}

// Shared by both list dialogs. The list and the label are members of the model and are kept by
// reference and pointer, so the model has to outlive the window. A null question means that no
// text control is made.
ListChoiceWindow::ListChoiceWindow(app::ListChoiceDialog& model, app::ComboBox& list,
                                   app::Label* question, int width, int height, WinUiPort& ui)
    : ModalDialogWindow(model, ui, kDialogStyle),
      model_(model),
      listModel_(list),
      questionModel_(question),
      width_(width),
      height_(height) {}

void ListChoiceWindow::Build() {
  if (questionModel_)
    question_ = MakeControl(hwnd(), L"STATIC", WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 0);
  list_ = MakeControl(hwnd(), WC_COMBOBOXW, WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST,
                      kList);
  bOk_ = MakeButton(hwnd(), kButton1);
  bCancel_ = MakeButton(hwnd(), kButton2);
}

void ListChoiceWindow::SyncFromModel() {
  SetText(hwnd(), model_.Caption);
  SetClientSize(width_, height_);
  if (question_) {
    SetText(question_, questionModel_->text);
    Place(*this, question_, questionModel_->place);
  }
  ::SendMessageW(list_, CB_RESETCONTENT, 0, 0);
  // The combo box has no CBS_SORT, so a position in it equals the index in the model's items;
  // Command depends on that.
  for (const auto& e : listModel_.items)
    ::SendMessageW(list_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(ControlText(e.text).c_str()));
  ::SendMessageW(list_, CB_SETCURSEL,
                 listModel_.itemIndex ? static_cast<WPARAM>(*listModel_.itemIndex) : WPARAM(-1), 0);
  ::SendMessageW(list_, CB_SETMINVISIBLE, static_cast<WPARAM>(listModel_.dropDownCount), 0);
  app::Rect place = listModel_.place;
  // The height given to a drop-down combo box includes its opened list. A place 21 high with 8
  // entries to show becomes 24 + 8 * 18 = 168.
  place.height = std::max(place.height, 24) + 18 * listModel_.dropDownCount;
  Place(*this, list_, place);
  ShowEnable(list_, true, listModel_.enabled);
  SyncButton(bOk_, model_.Bok);
  SyncButton(bCancel_, model_.Bcancel);
  Place(*this, bOk_, model_.Bok.place);
  Place(*this, bCancel_, model_.Bcancel.place);
  if (!model_.FocusedControl.empty()) ::SetFocus(list_);
}

bool ListChoiceWindow::Command(int id, int code) {
  // The selection is stored before Command returns true, because Finish then refills the list from
  // itemIndex and would otherwise undo the user's choice.
  if (id == kList && code == CBN_SELCHANGE) {
    const LRESULT index = ::SendMessageW(list_, CB_GETCURSEL, 0, 0);
    if (index != CB_ERR)
      listModel_.itemIndex = static_cast<std::size_t>(index);
    else
      listModel_.itemIndex.reset();
    return true;
  }
  if (code != BN_CLICKED) return false;
  if (id == kButton1) {
    model_.BokClick();
  } else if (id == kButton2) {
    model_.BcancelClick();
  } else {
    return false;
  }
  return true;
}

// --- ExpanderDialogWindow -----------------------------------------------------------

ExpanderDialogWindow::ExpanderDialogWindow(app::TISP_EXP& model, WinUiPort& ui)
    : ModalDialogWindow(model, ui, kDialogStyle | WS_MINIMIZEBOX), model_(model) {}

ExpanderDialogWindow::~ExpanderDialogWindow() {
  if (rowHeight_) ::ImageList_Destroy(rowHeight_);
}

void ExpanderDialogWindow::Build() {
  list_ = MakeControl(
      hwnd(), WC_LISTVIEWW,
      WS_VISIBLE | WS_TABSTOP | LVS_REPORT | LVS_NOCOLUMNHEADER | LVS_SINGLESEL | LVS_SHOWSELALWAYS,
      kList, WS_EX_CLIENTEDGE);
  ListView_SetExtendedListViewStyle(list_, LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT);
  LVCOLUMNW column{};
  column.mask = LVCF_WIDTH;
  // Only a starting width; SyncFromModel sets the one that fits the list.
  column.cx = 100;
  ListView_InsertColumn(list_, 0, &column);
  bAll_ = MakeButton(hwnd(), kButton1);
  bNone_ = MakeButton(hwnd(), kButton2);
  bOk_ = MakeButton(hwnd(), kButton3);
  bCancel_ = MakeButton(hwnd(), kButton4);
}

void ExpanderDialogWindow::ApplyFonts() {
  listFont_.Reset(MakeFixedFont(13, dpi()));
  ::SendMessageW(list_, WM_SETFONT, reinterpret_cast<WPARAM>(listFont_.get()), TRUE);
  // The rows as high as the dialog's item height: a list view row is as
  // high as its small images.
  if (rowHeight_) ::ImageList_Destroy(rowHeight_);
  rowHeight_ = ::ImageList_Create(1, Scale(app::TISP_EXP::kItemHeight), ILC_COLOR32, 1, 0);
  ListView_SetImageList(list_, rowHeight_, LVSIL_SMALL);
}

void ExpanderDialogWindow::SyncFromModel() {
  // Inserting and checking rows sends the same notifications as a user's click. Without this flag
  // Notify would refuse the check mark of a disabled entry and write the state of half-built rows
  // back into the model.
  syncing_ = true;
  SetText(hwnd(), model_.Caption);
  SetClientSize(model_.Width, model_.Height - kFrameHeight);
  ::SetWindowPos(hwnd(), nullptr, Scale(model_.Left), Scale(model_.Top), 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  Place(*this, list_, model_.CLBexp.place);
  // 24 less than the list but at least 40: a list 300 wide gives 276, one 50 wide gives 40.
  ListView_SetColumnWidth(list_, 0, Scale(std::max(model_.CLBexp.place.width - 24, 40)));
  ListView_DeleteAllItems(list_);
  for (std::size_t i = 0; i < model_.CLBexp.items.size(); ++i) {
    const app::CheckListItem& item = model_.CLBexp.items[i];
    std::wstring text = ControlText(item.text);
    LVITEMW row{};
    row.mask = LVIF_TEXT;
    row.iItem = static_cast<int>(i);
    row.pszText = text.data();
    const int at = ListView_InsertItem(list_, &row);
    ListView_SetCheckState(list_, at, item.checked);
  }
  ShowEnable(list_, true, model_.CLBexp.enabled);
  for (auto [button, m] : {std::pair{bAll_, &model_.Ball}, std::pair{bNone_, &model_.Bnone},
                           std::pair{bOk_, &model_.Bok}, std::pair{bCancel_, &model_.Bcancel}}) {
    SyncButton(button, *m);
    Place(*this, button, m->place);
  }
  syncing_ = false;
}

// A check mark change arrives twice: LVN_ITEMCHANGING asks whether it may happen, LVN_ITEMCHANGED
// reports it. Refusing the first for disabled entries keeps them as the model has them. The second
// stores the new state and needs no sync, since the list already shows it.
LRESULT ExpanderDialogWindow::Notify(const NMHDR& header, bool& handled) {
  handled = false;
  if (header.hwndFrom != list_) return 0;
  const auto& items = model_.CLBexp.items;
  if (header.code == LVN_ITEMCHANGING || header.code == LVN_ITEMCHANGED) {
    const auto& change = reinterpret_cast<const NMLISTVIEW&>(header);
    // The check box is held in the state image bits, so selection and focus changes drop out here.
    // Going from unchecked (0x1000) to checked (0x2000) leaves 0x3000 after the XOR; an unchanged
    // box leaves 0.
    const bool checkChange = (change.uChanged & LVIF_STATE) &&
                             ((change.uNewState ^ change.uOldState) & LVIS_STATEIMAGEMASK);
    if (syncing_ || !checkChange || change.iItem < 0 ||
        static_cast<std::size_t>(change.iItem) >= items.size())
      return 0;
    handled = true;
    const std::size_t i = static_cast<std::size_t>(change.iItem);
    if (header.code == LVN_ITEMCHANGING) return items[i].enabled ? FALSE : TRUE;  // TRUE: refused
    model_.CLBexp.items[i].checked = ListView_GetCheckState(list_, change.iItem) != 0;
    return 0;
  }
  if (header.code == NM_CUSTOMDRAW) {
    // The list view reads the text colour back from this structure, so it has to be written in
    // place.
    auto& draw = const_cast<NMLVCUSTOMDRAW&>(reinterpret_cast<const NMLVCUSTOMDRAW&>(header));
    handled = true;
    // Asks for a further notification for each row; without this answer the item stage below would
    // not come.
    if (draw.nmcd.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
    if (draw.nmcd.dwDrawStage == CDDS_ITEMPREPAINT) {
      const std::size_t i = draw.nmcd.dwItemSpec;
      if (i < items.size() && !items[i].enabled) draw.clrText = ::GetSysColor(COLOR_GRAYTEXT);
    }
    return CDRF_DODEFAULT;
  }
  return 0;
}

// The buttons touch only the model; what they change in the check marks reaches the list through
// the sync in Finish.
bool ExpanderDialogWindow::Command(int id, int code) {
  if (code != BN_CLICKED) return false;
  switch (id) {
    case kButton1:
      model_.BallClick();
      break;
    case kButton2:
      model_.BnoneClick();
      break;
    case kButton3:
      model_.BokClick();
      break;
    case kButton4:
      model_.BcancelClick();
      break;
    default:
      return false;
  }
  return true;
}

// --- InfoDialogWindow ---------------------------------------------------------------

InfoDialogWindow::InfoDialogWindow(app::TISP_INFO& model, WinUiPort& ui)
    : ModalDialogWindow(model, ui, kDialogStyle), model_(model) {}

// ES_AUTOHSCROLL keeps a multiline edit control from wrapping, so a line measured in SyncFromModel
// stays one line on the screen.
void InfoDialogWindow::Build() {
  memo_ = MakeControl(
      hwnd(), WC_EDITW,
      WS_VISIBLE | WS_TABSTOP | ES_MULTILINE | ES_READONLY | ES_AUTOHSCROLL | ES_AUTOVSCROLL, kList,
      WS_EX_CLIENTEDGE);
}

void InfoDialogWindow::ApplyFonts() {
  // Has to exist before SyncFromModel runs, which measures the text with it.
  memoFont_.Reset(MakeFixedFont(15, dpi()));
  ::SendMessageW(memo_, WM_SETFONT, reinterpret_cast<WPARAM>(memoFont_.get()), TRUE);
}

void InfoDialogWindow::SyncFromModel() {
  SetText(hwnd(), model_.Caption);
  const app::Memo& m = model_.Minfo;
  const std::wstring text = ControlText(m.text);
  // The dialog's size rule counts 9 pixels a character and 17 a line; where
  // this system's fixed-pitch face is larger, the memo grows to what the
  // text needs so that no line is cut.
  HDC dc = ::GetDC(memo_);
  // A fresh device context does not carry the control's font, so the memo's font is selected for
  // measuring and the old one put back before the release.
  HGDIOBJ old = ::SelectObject(dc, memoFont_.get());
  TEXTMETRICW metrics{};
  ::GetTextMetricsW(dc, &metrics);
  int longest = 0;
  int lines = 0;
  // The <= counts the empty line after a final line break, and an empty text as one line. "ab\r\n"
  // gives lines at 0 and 4, so two; the next start is 6, past the size of 4, and ends the loop.
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find(L"\r\n", at);
    if (end == std::wstring::npos) end = text.size();
    SIZE size{};
    ::GetTextExtentPoint32W(dc, text.c_str() + at, static_cast<int>(end - at), &size);
    longest = std::max(longest, static_cast<int>(size.cx));
    ++lines;
    at = end + 2;
  }
  ::SelectObject(dc, old);
  ::ReleaseDC(memo_, dc);
  const int toLayout = static_cast<int>(dpi());
  const int chrome = 2 * (2 + 4) + 9;
  // Measured pixels are turned back into layout pixels, because SetClientSize and Place scale
  // again: at twice the base DPI 900 becomes 450. The model's size is the minimum.
  const int width = std::max(m.place.width, MulDiv(longest, kBaseDpi, toLayout) + chrome);
  // One line more than counted is allowed for. At the base DPI, 10 lines of 17 pixels need 11 * 17
  // + 21 = 208, so a place 200 high grows to 208.
  const int height =
      std::max(m.place.height, MulDiv((lines + 1) * metrics.tmHeight, kBaseDpi, toLayout) + chrome);
  SetClientSize(width, height);
  Place(*this, memo_, {0, 0, width, height});
  SetText(memo_, text);
  // Only a selection of the whole text is carried over. Its length is compared with the model's
  // own text, since the converted text may have another length. Otherwise the caret goes to the
  // end with nothing selected.
  if (m.selLength > 0 && m.selStart == 0 && m.selLength >= m.text.size())
    ::SendMessageW(memo_, EM_SETSEL, 0, -1);
  else
    ::SendMessageW(memo_, EM_SETSEL, static_cast<WPARAM>(::GetWindowTextLengthW(memo_)),
                   ::GetWindowTextLengthW(memo_));
  ::SetFocus(memo_);
}

}  // namespace isp::win32ui
