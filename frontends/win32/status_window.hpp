// Info1: paints the status display model (TVTStatus) with GDI - the
// fixed-pitch grid in its attribute colours and weights, and the progress
// shading in mask mode - and measures the display's font for the model.
// The model lays out in pixels at 96 dpi; the window scales them to its
// monitor.
#pragma once

#include "components/status_display.hpp"
#include "win_window.hpp"

namespace isp::win32ui {

// The model's font (face, points, weight) at `dpi`; the system's font
// mapper gives a fixed-pitch face when the face itself is missing.
HFONT MakeStatusFont(const components::StatusFont& font, UINT dpi, bool bold);
// Reports the size of a blank in the model's font (at 96 dpi) and the
// display's area to the model.
void MeasureStatusFont(components::TVTStatus& status, int areaWidth, int areaHeight);

class StatusWindow : public Window {
 public:
  StatusWindow(components::TVTStatus& status, HWND parent);
  // Fonts again for a new dpi.
  void DpiChanged(UINT dpi);

 protected:
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  void Paint(HDC dc, const RECT& area);

  components::TVTStatus& status_;
  Font plain_;
  Font bold_;
  std::string fontKey_;
};

}  // namespace isp::win32ui
