// Info1: paints the status display model (TVTStatus) - the fixed-pitch
// grid in its attribute colours and weights, and the progress shading in
// mask mode - and measures the display's font for the model.
#pragma once

#include <QColor>
#include <QFont>
#include <QWidget>

#include "components/status_display.hpp"

namespace isp::gui {

QColor ToQColor(components::Colour colour);
// The model's font (face, points, fixed pitch), resolved by the system
// to a fixed-pitch face when the face itself is missing.
QFont StatusQFont(const components::StatusFont& font);
// Reports the size of a blank in the model's font and the widget's area.
void MeasureStatusFont(components::TVTStatus& status, int areaWidth, int areaHeight);

class StatusView : public QWidget {
 public:
  StatusView(components::TVTStatus& status, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  components::TVTStatus& status_;
};

}  // namespace isp::gui
