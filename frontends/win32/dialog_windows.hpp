// The shell's dialogs drawn with the Win32 API: each window mirrors its
// dialog's state, forwards clicks and keys to the dialog's handlers (the
// dialog sees keys first, as its keyboard preview asks) and ends its modal
// loop when a handler closed the dialog.
#pragma once

#include <windows.h>

#include <commctrl.h>

#include <memory>
#include <vector>

#include "app/dialogs.hpp"
#include "win_ui_port.hpp"
#include "win_window.hpp"

namespace isp::win32ui {

// The common part: the window, key preview, the end of the modal loop,
// fonts per dpi.
class ModalDialogWindow : public Window, public DialogView {
 public:
  ModalDialogWindow(platform::Dialog& model, WinUiPort& ui, DWORD style);
  ~ModalDialogWindow() override;
  void EnsureCreated(HWND owner) override;
  HWND Hwnd() const override { return hwnd(); }
  bool ClosedByFrame() const override { return closed_; }
  void ResetClosed() override { closed_ = false; }

 protected:
  // Creates the controls (the window exists).
  virtual void Build() = 0;
  // A control's command or notification; true when it was the dialog's.
  virtual bool Command(int id, int code) = 0;
  virtual LRESULT Notify(const NMHDR& /*header*/, bool& handled) {
    handled = false;
    return 0;
  }
  // Fonts of the dialog's own (after the UI font is set on every child).
  virtual void ApplyFonts() {}
  // After every forwarded action: redraws unless a handler closed the dialog
  // (the modal loop then ends).
  void Finish();
  void SetClientSize(int width, int height);
  void CentreOnScreen();
  void CentreOnOwner();
  HFONT uiFont() const { return uiFont_.get(); }
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  platform::Dialog& model_;
  WinUiPort& ui_;
  DWORD style_;
  Font uiFont_;
  bool closed_ = false;
};

class ScrollBox;

// TISP_RS: the port list as a scroll box of radio choices, the options and
// the Scan, OK and Cancel buttons.
class PortDialogWindow : public ModalDialogWindow {
 public:
  PortDialogWindow(app::TISP_RS& model, WinUiPort& ui);
  ~PortDialogWindow() override;
  void SyncFromModel() override;
  void PlaceForShow() override { CentreOnScreen(); }

 private:
  void Build() override;
  bool Command(int id, int code) override;
  void RebuildChoices();

  app::TISP_RS& model_;
  std::unique_ptr<ScrollBox> box_;
  std::vector<HWND> choices_;
  std::vector<std::string> choiceCaptions_;
  std::vector<std::pair<app::CheckBox*, HWND>> options_;
  // The choices' hints (why a port is not available) as tooltips: tools on
  // the panel's rectangles, so that they show over disabled choices too.
  HWND tooltip_ = nullptr;
  std::size_t tools_ = 0;
  HWND bScan_ = nullptr;
  HWND bOk_ = nullptr;
  HWND bCancel_ = nullptr;
};

// TISP_CH and TISP_ADR: a drop-down list whose entries carry numbers (with
// the question above it for TISP_CH).
class ListChoiceWindow : public ModalDialogWindow {
 public:
  ListChoiceWindow(app::TISP_CH& model, WinUiPort& ui);
  ListChoiceWindow(app::TISP_ADR& model, WinUiPort& ui);
  void SyncFromModel() override;
  void PlaceForShow() override { CentreOnOwner(); }

 private:
  ListChoiceWindow(app::ListChoiceDialog& model, app::ComboBox& list, app::Label* question,
                   int width, int height, WinUiPort& ui);
  void Build() override;
  bool Command(int id, int code) override;

  app::ListChoiceDialog& model_;
  app::ComboBox& listModel_;
  app::Label* questionModel_;
  int width_;
  int height_;
  HWND question_ = nullptr;
  HWND list_ = nullptr;
  HWND bOk_ = nullptr;
  HWND bCancel_ = nullptr;
};

// TISP_EXP: the list view of expanders with check boxes (disabled entries
// are grey and keep their state), All, None, OK, Cancel; sized and placed
// by the dialog.
class ExpanderDialogWindow : public ModalDialogWindow {
 public:
  // Outer height less client height of the dialog as laid out.
  static constexpr int kFrameHeight = app::TISP_EXP::kBaseHeight - 102;

  ExpanderDialogWindow(app::TISP_EXP& model, WinUiPort& ui);
  ~ExpanderDialogWindow() override;
  void SyncFromModel() override;
  void PlaceForShow() override {}

 private:
  void Build() override;
  bool Command(int id, int code) override;
  LRESULT Notify(const NMHDR& header, bool& handled) override;
  void ApplyFonts() override;

  app::TISP_EXP& model_;
  Font listFont_;
  HIMAGELIST rowHeight_ = nullptr;
  HWND list_ = nullptr;
  HWND bAll_ = nullptr;
  HWND bNone_ = nullptr;
  HWND bOk_ = nullptr;
  HWND bCancel_ = nullptr;
  bool syncing_ = false;
};

// TISP_INFO: the read-only memo of the Info command.
class InfoDialogWindow : public ModalDialogWindow {
 public:
  InfoDialogWindow(app::TISP_INFO& model, WinUiPort& ui);
  void SyncFromModel() override;
  void PlaceForShow() override { CentreOnScreen(); }

 private:
  void Build() override;
  bool Command(int, int) override { return false; }
  void ApplyFonts() override;

  app::TISP_INFO& model_;
  Font memoFont_;
  HWND memo_ = nullptr;
};

}  // namespace isp::win32ui
