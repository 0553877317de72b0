// The main window drawn with the Win32 API, bound to the shell's TispFORM:
// the icon buttons (owner-drawn from the PNG resources, their hints as
// tooltips), the version line, the status display, the check boxes, the
// USB device list, the status bar and the (always hidden) log controls.
// Every rule lives in the state objects; this class only mirrors them and
// forwards clicks, keys and the close request.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "app/main_window.hpp"
#include "pictures.hpp"
#include "status_window.hpp"
#include "win_ui_port.hpp"
#include "win_window.hpp"

namespace isp::win32ui {

class MainWindow : public Window {
 public:
  // Control identifiers (the test driver finds the buttons by their text).
  enum Id : int {
    kIopen = 101,
    kIprogram,
    kIstop,
    kIinfo,
    kLver,
    kCBman,
    kCBdonotscan,
    kLBhiddevs,
    kStatusBar,
    kMlog,
    kCBlogcomm,
    kCBlogprog,
    kBclearlog,
  };

  MainWindow(app::TispFORM& form, WinUiPort& ui, const platform::ResourceStore& resources);
  ~MainWindow() override;

  // Brings every control up to date with the window's state.
  void SyncFromModel();

 protected:
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  bool KeyPreview(char key, HWND target);
  void SyncLayout();
  void ApplyDpi(UINT dpi);
  components::TVTImage& Icon(std::size_t i);

  app::TispFORM& form_;
  WinUiPort& ui_;
  Pictures pictures_;
  Font uiFont_;
  Font versionFont_;
  Font listFont_;
  std::array<HWND, 4> icons_{};
  std::array<std::string, 4> appliedHints_;
  HWND tooltip_ = nullptr;
  HWND lver_ = nullptr;
  std::unique_ptr<StatusWindow> info1_;
  HWND cbMan_ = nullptr;
  HWND cbDoNotScan_ = nullptr;
  HWND lbHidDevs_ = nullptr;
  HWND statusBar_ = nullptr;
  HWND mLog_ = nullptr;
  HWND cbLogComm_ = nullptr;
  HWND cbLogProg_ = nullptr;
  HWND bClearLog_ = nullptr;
  std::string appliedFocus_;
  int appliedLeft_ = -1;
  int appliedTop_ = -1;
  int appliedWidth_ = -1;
  int appliedPictureWidth_ = -1;
  int appliedPanel_ = -1;
  UINT appliedDpi_ = 0;
  bool syncing_ = false;
};

}  // namespace isp::win32ui
