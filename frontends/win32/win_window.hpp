// The Win32 front end's window plumbing: one window class for every window
// of the program (each window object receives its messages through a
// virtual handler), child controls, text conversion, and the scaling of
// the shell's layout (pixels at 96 dpi) to a monitor's dpi.
#pragma once

#include <windows.h>

#include <string>

#include "app/controls.hpp"
#include "platform/text_win32.hpp"

namespace isp::win32ui {

using platform::win32::Utf8;
using platform::win32::Wide;

inline constexpr int kBaseDpi = 96;

// Registers the program's window class (icon 1 of the resources).
void RegisterWindowClass(HINSTANCE instance);
HINSTANCE Instance();

class Window {
 public:
  virtual ~Window();
  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  HWND hwnd() const { return hwnd_; }
  UINT dpi() const { return dpi_; }
  // `value` pixels of the layout in pixels of this window's monitor.
  int Scale(int value) const { return MulDiv(value, static_cast<int>(dpi_), kBaseDpi); }

 protected:
  // Creates the window of this object (top-level when parent is null and
  // `style` has no WS_CHILD).
  void Create(DWORD style, DWORD exStyle, HWND parent, const std::wstring& title = L"");
  virtual LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void SetDpi(UINT dpi) { dpi_ = dpi; }

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  HWND hwnd_ = nullptr;
  UINT dpi_ = kBaseDpi;
};

// A child control of a system class.
HWND MakeControl(HWND parent, const wchar_t* cls, DWORD style, int id, DWORD exStyle = 0);
// Places a control at a layout rectangle, scaled by `window`.
void Place(const Window& window, HWND control, const app::Rect& rect, int defaultWidth = 0,
           int defaultHeight = 0);
// Sets a window's text when it differs (no flicker for the same text).
void SetText(HWND hwnd, const std::wstring& text);
void SetText(HWND hwnd, const std::string& utf8);
std::wstring GetText(HWND hwnd);
// A core text for a control: UTF-8 when it is valid UTF-8, otherwise every
// byte as the character of that code; line ends as CR LF.
std::wstring ControlText(const std::string& text);
// Visible and enabled as the model says.
void ShowEnable(HWND hwnd, bool visible, bool enabled);
void SyncButton(HWND button, const app::Button& model);
void SyncCheckBox(HWND box, const app::CheckBox& model);

// The system's message font (Segoe UI on Windows 10 and 11) at `dpi`.
HFONT MakeUiFont(UINT dpi);
// Courier New (a fixed-pitch face every Windows has) of `pixels` layout
// pixels at `dpi`.
HFONT MakeFixedFont(int pixels, UINT dpi, bool bold = false);
// Sends WM_SETFONT to every child of `parent`.
void SetFontOfChildren(HWND parent, HFONT font);

// A font handle deleted when it goes out of scope.
class Font {
 public:
  Font() = default;
  ~Font() { Reset(); }
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;
  void Reset(HFONT font = nullptr) {
    if (font_) ::DeleteObject(font_);
    font_ = font;
  }
  HFONT get() const { return font_; }

 private:
  HFONT font_ = nullptr;
};

}  // namespace isp::win32ui
