/*
 * Gives a window object its native window and keeps child controls in step with a model.
 * RegisterWindowClass must run first, because Create and MakeControl use the instance it stores.
 * Create binds the object to its window through the window's user data, and from then on Proc
 * looks the object up there and hands each message to the virtual Handle. The text, button and
 * check box helpers compare the control's present state with the wanted one and touch it only on a
 * difference, so they can be called repeatedly.
 */
#include "win_window.hpp"

#include <commctrl.h>

namespace isp::win32ui {

namespace {

constexpr const wchar_t* kClassName = L"IspWindow";
HINSTANCE g_instance = nullptr;  // set once before any window exists

// A zero length makes MultiByteToWideChar fail, so empty text has to be accepted before the call.
bool ValidUtf8(const std::string& s) {
  return s.empty() || ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                                            static_cast<int>(s.size()), nullptr, 0) > 0;
}

}  // namespace

void RegisterWindowClass(HINSTANCE instance) {
  g_instance = instance;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = CS_DBLCLKS;
  // Messages sent during CreateWindowExW get default handling; Create installs Window::Proc only
  // afterwards, so Handle never sees WM_NCCREATE or WM_CREATE.
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = instance;
  wc.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
  wc.hIconSm = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                               ::GetSystemMetrics(SM_CXSMICON),
                                               ::GetSystemMetrics(SM_CYSMICON), 0));
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kClassName;
  ::RegisterClassExW(&wc);
}

HINSTANCE Instance() {
  return g_instance;
}

// The derived part is already gone here, so the window is detached from the object before
// DestroyWindow sends its messages; WM_DESTROY therefore goes to the default procedure and not to
// Handle.
Window::~Window() {
  if (hwnd_) {
    ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    ::SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DefWindowProcW));
    ::DestroyWindow(hwnd_);
  }
}

void Window::Create(DWORD style, DWORD exStyle, HWND parent, const std::wstring& title) {
  HWND hwnd = ::CreateWindowExW(exStyle, kClassName, title.c_str(), style, CW_USEDEFAULT,
                                CW_USEDEFAULT, 10, 10, parent, nullptr, g_instance, nullptr);
  if (!hwnd) return;
  // Set before Proc is installed, because the base Handle passes hwnd_ to DefWindowProcW.
  hwnd_ = hwnd;
  ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  ::SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Window::Proc));
  const UINT dpi = ::GetDpiForWindow(hwnd);
  dpi_ = dpi ? dpi : kBaseDpi;
}

LRESULT Window::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  return ::DefWindowProcW(hwnd_, message, wParam, lParam);
}

LRESULT CALLBACK Window::Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<Window*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return ::DefWindowProcW(hwnd, message, wParam, lParam);
  return self->Handle(message, wParam, lParam);
}

HWND MakeControl(HWND parent, const wchar_t* cls, DWORD style, int id, DWORD exStyle) {
  return ::CreateWindowExW(exStyle, cls, L"", style | WS_CHILD, 0, 0, 10, 10, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), g_instance, nullptr);
}

// Scales the edges, not the size, so that neighbours sharing a layout edge still meet after
// rounding. At 144 dpi, left 3 and width 5 give edges 5 and 12, so 7 pixels wide, where scaling
// the width alone would give 8. A width or height of zero or less takes the default.
void Place(const Window& window, HWND control, const app::Rect& r, int defaultWidth,
           int defaultHeight) {
  const int w = r.width > 0 ? r.width : defaultWidth;
  const int h = r.height > 0 ? r.height : defaultHeight;
  RECT now{};
  ::GetWindowRect(control, &now);
  ::MapWindowPoints(HWND_DESKTOP, ::GetParent(control), reinterpret_cast<POINT*>(&now), 2);
  const RECT want{window.Scale(r.left), window.Scale(r.top), window.Scale(r.left + w),
                  window.Scale(r.top + h)};
  if (::EqualRect(&now, &want)) return;
  ::SetWindowPos(control, nullptr, want.left, want.top, want.right - want.left,
                 want.bottom - want.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

std::wstring GetText(HWND hwnd) {
  const int n = ::GetWindowTextLengthW(hwnd);
  std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
  const int got = ::GetWindowTextW(hwnd, text.data(), n + 1);
  // The reported length may exceed the real one, so the text is cut to the count actually copied,
  // which also drops the terminator's place.
  text.resize(static_cast<std::size_t>(got > 0 ? got : 0));
  return text;
}

void SetText(HWND hwnd, const std::wstring& text) {
  if (GetText(hwnd) != text) ::SetWindowTextW(hwnd, text.c_str());
}

void SetText(HWND hwnd, const std::string& utf8) {
  SetText(hwnd, ControlText(utf8));
}

// One invalid sequence switches the whole text to the byte-per-character reading, so byte E9
// becomes U+00E9.
std::wstring ControlText(const std::string& text) {
  std::wstring w;
  if (ValidUtf8(text)) {
    w = Wide(text);
  } else {
    for (const char c : text) w.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  }
  // Lone CR or LF become CR LF, which edit and static controls show as a line end.
  std::wstring out;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] == L'\r') {
      out += L"\r\n";
      // Skips the LF of a pair, so text that already has CR LF comes out unchanged.
      if (i + 1 < w.size() && w[i + 1] == L'\n') ++i;
    } else if (w[i] == L'\n') {
      out += L"\r\n";
    } else {
      out.push_back(w[i]);
    }
  }
  return out;
}

void ShowEnable(HWND hwnd, bool visible, bool enabled) {
  if ((::IsWindowEnabled(hwnd) != FALSE) != enabled) ::EnableWindow(hwnd, enabled);
  // Tests the control's own style bit, since IsWindowVisible would also report false while a
  // parent is hidden.
  if (((::GetWindowLongW(hwnd, GWL_STYLE) & WS_VISIBLE) != 0) != visible)
    ::ShowWindow(hwnd, visible ? SW_SHOWNA : SW_HIDE);
}

void SyncButton(HWND button, const app::Button& m) {
  SetText(button, m.caption);
  const LONG style = ::GetWindowLongW(button, GWL_STYLE);
  const LONG kind = m.isDefault ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
  if ((style & BS_TYPEMASK) != kind) ::SendMessageW(button, BM_SETSTYLE, kind, TRUE);
  ShowEnable(button, m.visible, m.enabled);
}

void SyncCheckBox(HWND box, const app::CheckBox& m) {
  SetText(box, m.caption);
  const WPARAM state = m.checked ? BST_CHECKED : BST_UNCHECKED;
  if (static_cast<WPARAM>(::SendMessageW(box, BM_GETCHECK, 0, 0)) != state)
    ::SendMessageW(box, BM_SETCHECK, state, 0);
  ShowEnable(box, m.visible, m.enabled);
}

// The caller owns the returned font and must delete it, for example by keeping it in a Font.
HFONT MakeUiFont(UINT dpi) {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  if (::SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0, dpi))
    return ::CreateFontIndirectW(&metrics.lfMessageFont);
  LOGFONTW lf{};
  // A negative height asks for character height without internal leading: 9 points are -12 at 96
  // dpi and -18 at 144 dpi.
  lf.lfHeight = -MulDiv(9, static_cast<int>(dpi), 72);
  lf.lfWeight = FW_NORMAL;
  lf.lfCharSet = DEFAULT_CHARSET;
  lf.lfQuality = CLEARTYPE_QUALITY;
  wcscpy_s(lf.lfFaceName, L"Segoe UI");
  return ::CreateFontIndirectW(&lf);
}

HFONT MakeFixedFont(int pixels, UINT dpi, bool bold) {
  LOGFONTW lf{};
  lf.lfHeight = -MulDiv(pixels, static_cast<int>(dpi), kBaseDpi);
  lf.lfWeight = bold ? FW_BOLD : FW_NORMAL;
  lf.lfCharSet = DEFAULT_CHARSET;
  lf.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
  lf.lfQuality = CLEARTYPE_QUALITY;
  wcscpy_s(lf.lfFaceName, L"Courier New");
  return ::CreateFontIndirectW(&lf);
}

void SetFontOfChildren(HWND parent, HFONT font) {
  ::EnumChildWindows(
      parent,
      [](HWND child, LPARAM f) -> BOOL {
        ::SendMessageW(child, WM_SETFONT, static_cast<WPARAM>(f), TRUE);
        // TRUE keeps the enumeration going, which also reaches children of children.
        return TRUE;
      },
      reinterpret_cast<LPARAM>(font));
}

}  // namespace isp::win32ui
