#include "status_view.hpp"

#include <QFontMetrics>
#include <QPainter>

#include "qt_text.hpp"

namespace isp::gui {

QColor ToQColor(components::Colour colour) {
  return QColor(components::RedOf(colour), components::GreenOf(colour), components::BlueOf(colour));
}

QFont StatusQFont(const components::StatusFont& font) {
  QFont f(QString::fromStdString(font.face));
  f.setStyleHint(QFont::TypeWriter, QFont::PreferDefault);
  f.setFixedPitch(font.fixedPitch);
  f.setPointSize(font.points);
  f.setBold(font.bold);
  return f;
}

void MeasureStatusFont(components::TVTStatus& status, int areaWidth, int areaHeight) {
  const QFontMetrics metrics(StatusQFont(status.Font()));
  status.SetMetrics(metrics.horizontalAdvance(QChar(' ')), metrics.height(), areaWidth, areaHeight);
}

StatusView::StatusView(components::TVTStatus& status, QWidget* parent)
    : QWidget(parent), status_(status) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void StatusView::paintEvent(QPaintEvent*) {
  const components::StatusPaint paint = status_.Paint();
  QPainter p(this);
  p.fillRect(rect(), ToQColor(paint.background));

  QFont plain = StatusQFont(status_.Font());
  plain.setBold(false);
  QFont bold = plain;
  bold.setBold(true);
  const int ascent = QFontMetrics(plain).ascent();
  const int cw = status_.CharWidth();

  // Character by character, each in its own cell, so that a bold glyph's
  // width never moves the columns after it.
  for (const components::RowPaint& row : paint.rows) {
    for (const components::TextRun& run : row.runs) {
      p.setFont(run.bold ? bold : plain);
      p.setPen(ToQColor(run.colour));
      const QString text = BytesToQt(run.text);
      for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QChar(' ')) continue;
        p.drawText(run.x + static_cast<int>(i) * cw, run.y + ascent, QString(text[i]));
      }
    }
  }

  if (paint.shade && paint.shade->xTo > paint.shade->xFrom) {
    // Mask mode: every pixel becomes shade AND screen, so the part not yet
    // done looks darker and the text stays readable.
    p.setCompositionMode(QPainter::RasterOp_SourceAndDestination);
    const components::ShadeSpan& s = *paint.shade;
    p.fillRect(QRect(s.xFrom, s.yFrom, s.xTo - s.xFrom, s.yTo - s.yFrom + 1),
               ToQColor(paint.shadeColour));
  }
}

}  // namespace isp::gui
