/*
 * Draws the status model's text grid and progress shading, and supplies the font metrics from
 * which the model lays itself out. MeasureStatusFont reports sizes at the base dpi, and Paint
 * scales the resulting coordinates to the window's dpi. Both normal painting and printing into a
 * given DC end in Paint, which builds its fonts on demand and keeps them until the font or the dpi
 * changes.
 */
#include "status_window.hpp"

#include <string>

namespace isp::win32ui {

namespace {

// Mask mode: pixel = brush AND screen.
constexpr DWORD kMaskRop = 0x00A000C9;

}  // namespace

// The caller owns the returned font and must delete it.
HFONT MakeStatusFont(const components::StatusFont& font, UINT dpi, bool bold) {
  LOGFONTW lf{};
  // A negative height asks for the character height without internal leading. 9 points give -12 at
  // 96 dpi and -18 at 144 dpi.
  lf.lfHeight = -MulDiv(font.points, static_cast<int>(dpi), 72);
  lf.lfWeight = bold ? FW_BOLD : FW_NORMAL;
  lf.lfCharSet = DEFAULT_CHARSET;
  lf.lfPitchAndFamily =
      static_cast<BYTE>((font.fixedPitch ? FIXED_PITCH : DEFAULT_PITCH) | FF_MODERN);
  lf.lfQuality = CLEARTYPE_QUALITY;
  const std::wstring face = Wide(font.face);
  // The face field holds 31 characters and a terminator; a longer name is cut instead of raising
  // an error.
  wcsncpy_s(lf.lfFaceName, LF_FACESIZE, face.c_str(), _TRUNCATE);
  return ::CreateFontIndirectW(&lf);
}

void MeasureStatusFont(components::TVTStatus& status, int areaWidth, int areaHeight) {
  HDC dc = ::CreateCompatibleDC(nullptr);
  // Measured at the base dpi whatever the monitor, because the model's coordinates are in those
  // pixels and are scaled only when painted.
  HFONT font = MakeStatusFont(status.Font(), kBaseDpi, status.Font().bold);
  HGDIOBJ old = ::SelectObject(dc, font);
  SIZE blank{};
  ::GetTextExtentPoint32W(dc, L" ", 1, &blank);
  TEXTMETRICW metrics{};
  ::GetTextMetricsW(dc, &metrics);
  ::SelectObject(dc, old);
  ::DeleteObject(font);
  ::DeleteDC(dc);
  status.SetMetrics(blank.cx, metrics.tmHeight, areaWidth, areaHeight);
}

StatusWindow::StatusWindow(components::TVTStatus& status, HWND parent) : status_(status) {
  Create(WS_CHILD | WS_VISIBLE, 0, parent);
}

void StatusWindow::DpiChanged(UINT dpi) {
  SetDpi(dpi);
  // An empty key never matches, so the next Paint builds both fonts again.
  fontKey_.clear();
  ::InvalidateRect(hwnd(), nullptr, FALSE);
}

LRESULT StatusWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    // Claims the background is erased, since Paint fills the whole area itself and a separate
    // erase would flicker.
    case WM_ERASEBKGND:
      return 1;
    case WM_PRINTCLIENT: {  // a picture of the display into the given DC
      RECT area{};
      ::GetClientRect(hwnd(), &area);
      Paint(reinterpret_cast<HDC>(wParam), area);
      return 0;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = ::BeginPaint(hwnd(), &ps);
      RECT area{};
      ::GetClientRect(hwnd(), &area);
      // Into a bitmap first, so that a repaint never flickers.
      HDC memory = ::CreateCompatibleDC(dc);
      // The client rectangle starts at 0, so right and bottom are its width and height.
      HBITMAP bitmap = ::CreateCompatibleBitmap(dc, area.right, area.bottom);
      HGDIOBJ oldBitmap = ::SelectObject(memory, bitmap);
      Paint(memory, area);
      ::BitBlt(dc, 0, 0, area.right, area.bottom, memory, 0, 0, SRCCOPY);
      ::SelectObject(memory, oldBitmap);
      ::DeleteObject(bitmap);
      ::DeleteDC(memory);
      ::EndPaint(hwnd(), &ps);
      return 0;
    }
    default:
      break;
  }
  return Window::Handle(message, wParam, lParam);
}

void StatusWindow::Paint(HDC dc, const RECT& area) {
  const components::StatusPaint paint = status_.Paint();
  HBRUSH background = ::CreateSolidBrush(paint.background);
  ::FillRect(dc, &area, background);
  ::DeleteObject(background);

  const components::StatusFont& font = status_.Font();
  // For example "Face/9/96". Weight is left out because the plain and bold fonts are always built
  // together.
  const std::string key =
      font.face + "/" + std::to_string(font.points) + "/" + std::to_string(dpi());
  if (key != fontKey_) {
    plain_.Reset(MakeStatusFont(font, dpi(), false));
    bold_.Reset(MakeStatusFont(font, dpi(), true));
    fontKey_ = key;
  }
  ::SetBkMode(dc, TRANSPARENT);
  ::SetTextAlign(dc, TA_TOP | TA_LEFT | TA_NOUPDATECP);
  HGDIOBJ oldFont = ::SelectObject(dc, plain_.get());
  const int cw = status_.CharWidth();
  // Character by character, each in its own cell, so that a bold glyph's
  // width never moves the columns after it. The grid's columns are bytes:
  // each byte is the character of that code.
  for (const components::RowPaint& row : paint.rows) {
    for (const components::TextRun& run : row.runs) {
      ::SelectObject(dc, run.bold ? bold_.get() : plain_.get());
      ::SetTextColor(dc, run.colour);
      for (std::size_t i = 0; i < run.text.size(); ++i) {
        // The background is already filled, so a blank needs no drawing, but i still counts its
        // column.
        if (run.text[i] == ' ') continue;
        // Going through unsigned char keeps high bytes from being sign-extended: 0xE9 becomes
        // U+00E9, not U+FFE9.
        const wchar_t c = static_cast<wchar_t>(static_cast<unsigned char>(run.text[i]));
        ::TextOutW(dc, Scale(run.x + static_cast<int>(i) * cw), Scale(run.y), &c, 1);
      }
    }
  }
  ::SelectObject(dc, oldFont);

  if (paint.shade && paint.shade->xTo > paint.shade->xFrom) {
    // Every pixel becomes shade AND screen, so the part not yet done looks
    // darker and the text stays readable.
    const components::ShadeSpan& s = *paint.shade;
    HBRUSH shade = ::CreateSolidBrush(paint.shadeColour);
    // PatBlt uses the selected brush. yTo is the last row included, hence the +1: rows 10 to 25
    // are 16 high at 96 dpi. Width and height are differences of scaled edges, so rounding leaves
    // no gap between neighbouring spans. ANDing leaves black text black and turns white into the
    // shade colour.
    HGDIOBJ oldBrush = ::SelectObject(dc, shade);
    ::PatBlt(dc, Scale(s.xFrom), Scale(s.yFrom), Scale(s.xTo) - Scale(s.xFrom),
             Scale(s.yTo + 1) - Scale(s.yFrom), kMaskRop);
    ::SelectObject(dc, oldBrush);
    ::DeleteObject(shade);
  }
}

}  // namespace isp::win32ui
