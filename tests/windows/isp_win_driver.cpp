// isp-win-driver.exe: drives the window program isp.exe through its window
// messages for the tests under Wine, as a user would: it waits for windows,
// posts key characters and button clicks, and saves pictures of windows
// (from the screen, frame included) as BMP files. The steps come from the
// command line and run in order; each prints one line; the first that
// fails (a window not there in time) ends the program with status 1.
//
//   wait WINDOW MS               the window is shown within MS milliseconds
//   gone WINDOW MS               the window is gone (hidden or closed) within MS
//   key WINDOW CODE              posts the character CODE (16: Ctrl+P, 27: ESC)
//   click WINDOW TEXT            clicks the control showing TEXT (without "&")
//   clickid WINDOW ID            clicks the control with identifier ID
//   enabled WINDOW TEXT MS       the control showing TEXT is shown and takes input
//                                within MS
//   title TEXT MS                the main window's title contains TEXT within MS
//   percent MIN TEXT MS          the main window's title shows at least MIN % of
//                                the step TEXT
//   shot WINDOW FILE             saves the window's picture to FILE (BMP)
//   close WINDOW                 asks the window to close
//   sleep MS
//   list                         prints the shown windows of the program
// WINDOW: "main" (the main window), "box" (a message box), or the title of
// one of the program's dialogs.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const wchar_t* kProgramClass = L"IspWindow";
constexpr const wchar_t* kBoxClass = L"#32770";
constexpr int kPollMs = 20;

std::wstring Wide(const std::string& s) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(const std::wstring& w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
  return s;
}

std::wstring TextOf(HWND hwnd) {
  wchar_t buf[512];
  const int n = ::GetWindowTextW(hwnd, buf, 512);
  return std::wstring(buf, static_cast<std::size_t>(n > 0 ? n : 0));
}

std::wstring ClassOf(HWND hwnd) {
  wchar_t buf[256];
  const int n = ::GetClassNameW(hwnd, buf, 256);
  return std::wstring(buf, static_cast<std::size_t>(n > 0 ? n : 0));
}

std::wstring WithoutMarks(std::wstring s) {
  std::wstring out;
  for (wchar_t c : s)
    if (c != L'&') out.push_back(c);
  return out;
}

struct Search {
  std::wstring spec;
  HWND found = nullptr;
};

// A shown top-level window that matches WINDOW.
HWND FindTop(const std::string& spec) {
  Search search{Wide(spec)};
  ::EnumWindows(
      [](HWND hwnd, LPARAM p) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(p);
        if (!::IsWindowVisible(hwnd)) return TRUE;
        const std::wstring cls = ClassOf(hwnd);
        const std::wstring title = TextOf(hwnd);
        bool match = false;
        if (s.spec == L"main")
          match =
              cls == kProgramClass && title.rfind(L"ISP", 0) == 0 && !::GetWindow(hwnd, GW_OWNER);
        else if (s.spec == L"box")
          match = cls == kBoxClass && title == L"ISP";
        else
          match = cls == kProgramClass && title == s.spec;
        if (match) s.found = hwnd;
        return match ? FALSE : TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

struct ChildSearch {
  std::wstring text;
  int id = 0;
  HWND found = nullptr;
};

HWND FindChild(HWND top, const std::wstring& text, int id) {
  ChildSearch search{WithoutMarks(text), id};
  ::EnumChildWindows(
      top,
      [](HWND hwnd, LPARAM p) -> BOOL {
        auto& s = *reinterpret_cast<ChildSearch*>(p);
        const bool match =
            s.id != 0 ? ::GetDlgCtrlID(hwnd) == s.id : WithoutMarks(TextOf(hwnd)) == s.text;
        if (match) s.found = hwnd;
        return match ? FALSE : TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

template <typename F>
bool WaitFor(int ms, F ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  return true;
}

bool SaveBmp(const std::string& path, HWND window) {
  RECT r{};
  if (!::GetWindowRect(window, &r)) return false;
  const int w = r.right - r.left;
  const int h = r.bottom - r.top;
  if (w <= 0 || h <= 0) return false;
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = h;  // bottom-up, as BMP files store it
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = ::SelectObject(memory, bitmap);
  ::BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  ::GdiFlush();
  const DWORD stride = static_cast<DWORD>((w * 3 + 3) & ~3);
  const DWORD size = stride * static_cast<DWORD>(h);
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
  file.bfSize = file.bfOffBits + size;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(&file), sizeof(file));
  out.write(reinterpret_cast<const char*>(&info.bmiHeader), sizeof(info.bmiHeader));
  out.write(static_cast<const char*>(bits), size);
  ::SelectObject(memory, old);
  ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
  return static_cast<bool>(out);
}

int PercentIn(const std::wstring& title) {
  const std::size_t at = title.find(L'%');
  if (at == std::wstring::npos) return -1;
  std::size_t from = at;
  while (from > 0 && iswdigit(title[from - 1])) --from;
  return from == at ? -1 : std::stoi(title.substr(from, at - from));
}

}  // namespace

int main(int argc, char** argv) {
  ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  std::vector<std::string> a(argv + 1, argv + argc);
  std::size_t i = 0;
  auto arg = [&]() -> std::string {
    if (i >= a.size()) {
      std::fputs("isp-win-driver: a step lacks its arguments\n", stderr);
      std::exit(2);
    }
    return a[i++];
  };
  auto fail = [](const std::string& what) {
    std::printf("FAILED %s\n", what.c_str());
    std::fflush(stdout);
    return 1;
  };
  while (i < a.size()) {
    const std::string step = arg();
    std::string what = step;
    if (step == "wait" || step == "gone") {
      const std::string window = arg();
      const int ms = std::atoi(arg().c_str());
      what += " " + window;
      const bool shown = step == "wait";
      if (!WaitFor(ms, [&] { return (FindTop(window) != nullptr) == shown; })) return fail(what);
    } else if (step == "key") {
      const std::string window = arg();
      const int code = std::atoi(arg().c_str());
      what += " " + window + " " + std::to_string(code);
      HWND top = FindTop(window);
      if (!top) return fail(what);
      ::PostMessageW(top, WM_CHAR, static_cast<WPARAM>(code), 1);
    } else if (step == "click" || step == "clickid") {
      const std::string window = arg();
      const std::string target = arg();
      what += " " + window + " " + target;
      HWND top = FindTop(window);
      HWND control = top ? (step == "click" ? FindChild(top, Wide(target), 0)
                                            : FindChild(top, L"", std::atoi(target.c_str())))
                         : nullptr;
      if (!control) return fail(what);
      ::PostMessageW(control, BM_CLICK, 0, 0);
    } else if (step == "enabled") {
      const std::string window = arg();
      const std::string text = arg();
      const int ms = std::atoi(arg().c_str());
      what += " " + window + " " + text;
      if (!WaitFor(ms, [&] {
            HWND top = FindTop(window);
            HWND control = top ? FindChild(top, Wide(text), 0) : nullptr;
            return control && ::IsWindowVisible(control) && ::IsWindowEnabled(control);
          }))
        return fail(what);
    } else if (step == "title" || step == "percent") {
      const int minimum = step == "percent" ? std::atoi(arg().c_str()) : 0;
      const std::string text = arg();
      const int ms = std::atoi(arg().c_str());
      what += " " + text;
      std::wstring last;
      const bool ok = WaitFor(ms, [&] {
        HWND top = FindTop("main");
        if (!top) return false;
        last = TextOf(top);
        return last.find(Wide(text)) != std::wstring::npos &&
               (step == "title" || PercentIn(last) >= minimum);
      });
      if (!ok) return fail(what + " (title: " + Narrow(last) + ")");
      what += " (title: " + Narrow(last) + ")";
    } else if (step == "shot") {
      const std::string window = arg();
      const std::string file = arg();
      what += " " + window + " " + file;
      HWND top = FindTop(window);
      if (!top) return fail(what);
      ::RedrawWindow(top, nullptr, nullptr,
                     RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (!SaveBmp(file, top)) return fail(what);
    } else if (step == "close") {
      const std::string window = arg();
      what += " " + window;
      HWND top = FindTop(window);
      if (!top) return fail(what);
      ::PostMessageW(top, WM_CLOSE, 0, 0);
    } else if (step == "list") {
      ::EnumWindows(
          [](HWND hwnd, LPARAM) -> BOOL {
            const std::wstring cls = ClassOf(hwnd);
            if (::IsWindowVisible(hwnd) && (cls == kProgramClass || cls == kBoxClass))
              std::printf("window %s \"%s\"\n", Narrow(cls).c_str(), Narrow(TextOf(hwnd)).c_str());
            return TRUE;
          },
          0);
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg().c_str())));
    } else {
      std::fprintf(stderr, "isp-win-driver: unknown step %s\n", step.c_str());
      return 2;
    }
    std::printf("ok %s\n", what.c_str());
    std::fflush(stdout);
  }
  return 0;
}
