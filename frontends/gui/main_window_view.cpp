/*
 * Mirrors the form's state into Qt widgets and passes user input back. The constructor builds the
 * widgets, then hooks SyncFromModel to the form's OnChange, so a change in the form is copied out
 * to the controls; clicks, check marks, list rows, keys and the close request travel the other
 * way. Check boxes and the device list have their signals blocked while copying, so an update does
 * not come back as input. The applied values remember what was last taken from the form, so
 * position, width and focus are set only when the form changes them.
 */
#include "main_window_view.hpp"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStatusBar>

#include "qt_keys.hpp"
#include "qt_text.hpp"
#include "status_view.hpp"

namespace isp::gui {

namespace {

constexpr int kStatusBarHeight = 24;

void Place(QWidget& w, const app::Rect& r) {
  w.setGeometry(r.left, r.top, r.width, r.height);
}

// The style hint makes Qt pick another typewriter face where Courier New is missing. The size is
// in pixels, like the rectangles the form lays out.
QFont FixedFont(int pixels, bool bold) {
  QFont f(QStringLiteral("Courier New"));
  f.setStyleHint(QFont::TypeWriter);
  f.setFixedPitch(true);
  f.setPixelSize(pixels);
  f.setBold(bold);
  return f;
}

void SyncCheckBox(QCheckBox& box, const app::CheckBox& model) {
  // setChecked() would emit toggled, and the handlers connected in the constructor would write
  // into the form during the copy.
  const QSignalBlocker block(box);
  box.setText(ToQt(model.caption));
  box.setChecked(model.checked);
  box.setEnabled(model.enabled);
  box.setVisible(model.visible);
}

}  // namespace

// --- IconButtonView -------------------------------------------------------------

IconButtonView::IconButtonView(components::TVTImage& model, IconPictures& pictures, QWidget* parent)
    : QWidget(parent), model_(model), pictures_(pictures) {}

void IconButtonView::SyncFromModel() {
  setToolTip(ToQt(model_.Hint()));
  setEnabled(model_.Enabled());
  setVisible(model_.Visible());
  // The picture name may have changed, so a repaint is asked for each time; paintEvent reads the
  // name again.
  update();
}

void IconButtonView::paintEvent(QPaintEvent*) {
  const QPixmap& picture = pictures_.Picture(model_.PictureName());
  if (picture.isNull()) return;
  QPainter p(this);
  p.drawPixmap(0, 0, picture);
}

void IconButtonView::mouseReleaseEvent(QMouseEvent* event) {
  // The click counts on release, so dragging off the button before letting go cancels it: on a 31
  // pixel icon, x 30 is inside and x 31 is not.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
    model_.Click();
}

// --- MainWindowView -------------------------------------------------------------

MainWindowView::MainWindowView(app::TispFORM& form, const platform::ResourceStore& resources)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint),
      form_(form),
      pictures_(resources) {
  setFixedSize(app::TispFORM::kClientWidth, app::TispFORM::kClientHeight);
  client_ = new QWidget(this);
  // The client area reaches 120 pixels below the window's fixed height; the log, 100 high, lies
  // there and is clipped off.
  client_->setGeometry(0, 0, app::TispFORM::kClientWidth, app::TispFORM::kClientHeight + 120);
  setWindowTitle(ToQt(form_.Caption.empty() ? app::TispFORM::kCaption : form_.Caption));

  // The order must match the indexes in the accessors Iopen() to Iinfo(). Left edges come to 8,
  // 48, 88 and 128, which leaves 9 pixels between the 31 pixel icons.
  components::TVTImage* models[] = {&form_.Iopen, &form_.Iprogram, &form_.Istop, &form_.Iinfo};
  for (int i = 0; i < 4; ++i) {
    icons_[static_cast<std::size_t>(i)] = new IconButtonView(*models[i], pictures_, client_);
    icons_[static_cast<std::size_t>(i)]->setGeometry(8 + 40 * i, 8, 31, 31);
  }

  lver_ = new QLabel(client_);
  Place(*lver_, form_.Lver.place);
  lver_->setAlignment(Qt::AlignCenter);
  lver_->setFont(FixedFont(15, true));
  lver_->setAutoFillBackground(true);  // opaque
  lver_->setTextFormat(Qt::PlainText);

  info1_ = new StatusView(form_.Info1, client_);
  Place(*info1_, form_.Info1Place);
  appliedPictureWidth_ = form_.Info1PictureWidth;  // measured by the start-up
  // Every status call is a full synchronous repaint, so that a step shows
  // even before the next message processing.
  form_.Info1.SetRepaintHandler([this] {
    if (info1_->isVisible())
      info1_->repaint();
    else
      info1_->update();
  });

  cbMan_ = new QCheckBox(client_);
  Place(*cbMan_, form_.CBman.place);
  QObject::connect(cbMan_, &QCheckBox::toggled, [this](bool on) { form_.CBman.checked = on; });
  cbDoNotScan_ = new QCheckBox(client_);
  Place(*cbDoNotScan_, form_.CBdonotscan.place);
  QObject::connect(cbDoNotScan_, &QCheckBox::toggled,
                   [this](bool on) { form_.CBdonotscan.checked = on; });

  lbHidDevs_ = new QListWidget(client_);
  lbHidDevs_->setFont(FixedFont(12, false));
  // Row -1 is Qt's value for no current row and becomes an empty itemIndex.
  QObject::connect(lbHidDevs_, &QListWidget::currentRowChanged, [this](int row) {
    if (row >= 0)
      form_.LBhiddevs.itemIndex = static_cast<std::size_t>(row);
    else
      form_.LBhiddevs.itemIndex.reset();
  });
  QObject::connect(lbHidDevs_, &QListWidget::itemDoubleClicked, [this](QListWidgetItem*) {
    if (form_.OnHidListDoubleClick) form_.OnHidListDoubleClick();
  });

  statusBar_ = new QStatusBar(client_);
  statusBar_->setSizeGripEnabled(false);
  statusBar_->setGeometry(0, app::TispFORM::kClientHeight - kStatusBarHeight,
                          app::TispFORM::kClientWidth, kStatusBarHeight);
  for (std::size_t i = 0; i < panels_.size(); ++i) {
    panels_[i] = new QLabel(statusBar_);
    panels_[i]->setTextFormat(Qt::PlainText);
    const int width = form_.StatusBar1[i].width;
    if (width > 0) {
      panels_[i]->setFixedWidth(width);
      statusBar_->addWidget(panels_[i]);
    } else {
      statusBar_->addWidget(panels_[i], 1);
    }
  }

  // The log controls exist below the status bar and are never shown.
  mLog_ = new QPlainTextEdit(client_);
  mLog_->setReadOnly(true);
  mLog_->setGeometry(0, app::TispFORM::kClientHeight, app::TispFORM::kClientWidth, 100);
  cbLogComm_ = new QCheckBox(client_);
  cbLogProg_ = new QCheckBox(client_);
  bClearLog_ = new QPushButton(client_);
  QObject::connect(bClearLog_, &QPushButton::clicked, [] {});

  // Set after the widgets exist, since SyncFromModel() dereferences them.
  form_.OnChange = [this] { SyncFromModel(); };
  // The window says the cause of a failure and the next step in its status
  // display.
  form_.AdviceInStatus = true;
  // Installed on the application because key presses go to the focused control rather than to the
  // window; eventFilter() narrows them down to this window.
  qApp->installEventFilter(this);
  SyncFromModel();
}

// The form is only referenced and can outlive the view; its callbacks capture this and must be
// cleared. The widgets themselves are deleted by their Qt parents.
MainWindowView::~MainWindowView() {
  qApp->removeEventFilter(this);
  form_.OnChange = nullptr;
  form_.Info1.SetRepaintHandler(nullptr);
}

void MainWindowView::SyncFromModel() {
  for (IconButtonView* icon : icons_) icon->SyncFromModel();
  const QString version = LinesToQt(form_.Lver.text);
  if (lver_->text() != version) lver_->setText(version);
  lver_->setVisible(form_.Lver.visible);

  SyncCheckBox(*cbMan_, form_.CBman);
  SyncCheckBox(*cbDoNotScan_, form_.CBdonotscan);
  SyncCheckBox(*cbLogComm_, form_.CBlogcomm);
  SyncCheckBox(*cbLogProg_, form_.CBlogprog);
  bClearLog_->setVisible(form_.Bclearlog.visible);
  mLog_->setVisible(form_.Mlog.visible);

  {
    // clear() and addItems() can emit currentRowChanged, whose handler would overwrite itemIndex
    // before it is read below.
    const QSignalBlocker block(lbHidDevs_);
    QStringList items;
    for (const auto& item : form_.LBhiddevs.items) items << ToQt(item);
    QStringList shown;
    for (int i = 0; i < lbHidDevs_->count(); ++i) shown << lbHidDevs_->item(i)->text();
    if (items != shown) {
      lbHidDevs_->clear();
      lbHidDevs_->addItems(items);
    }
    lbHidDevs_->setCurrentRow(
        form_.LBhiddevs.itemIndex ? static_cast<int>(*form_.LBhiddevs.itemIndex) : -1);
    Place(*lbHidDevs_, form_.LBhiddevs.place);
    lbHidDevs_->setEnabled(form_.LBhiddevs.enabled);
    lbHidDevs_->setVisible(form_.LBhiddevs.visible);
  }

  for (std::size_t i = 0; i < panels_.size(); ++i) {
    const QString text = ToQt(form_.StatusBar1[i].text);
    if (panels_[i]->text() != text) panels_[i]->setText(text);
  }

  SyncLayout();

  // The controls, not the window itself: the dialogs are its children and
  // must take input while the window does not.
  client_->setEnabled(form_.Enabled && form_.ApplicationEnabled);
  // Compared with the last values from the form, not with the real position, so a window the user
  // has dragged stays put until the form itself moves it.
  if (form_.Left != appliedLeft_ || form_.Top != appliedTop_) {
    move(form_.Left, form_.Top);
    appliedLeft_ = form_.Left;
    appliedTop_ = form_.Top;
  }
  if (form_.Visible && !isVisible()) show();

  // Comes after show(), because a control is not visible until its window is. The request is noted
  // even if the box cannot take it, so it is tried once per change.
  if (form_.FocusedControl != appliedFocus_) {
    appliedFocus_ = form_.FocusedControl;
    if (appliedFocus_ == "CBdonotscan" && cbDoNotScan_->isVisible()) cbDoNotScan_->setFocus();
  }
}

void MainWindowView::SyncLayout() {
  // The expander file server widens these while it runs and restores them
  // when it ends.
  const int width = std::max(form_.Width, 1);
  // appliedWidth_ starts at -1 and the width is at least 1, so the first call applies the width.
  if (width != appliedWidth_) {
    appliedWidth_ = width;
    setFixedSize(width, app::TispFORM::kClientHeight);
    client_->setGeometry(0, 0, width, app::TispFORM::kClientHeight + 120);
    statusBar_->setGeometry(0, app::TispFORM::kClientHeight - kStatusBarHeight, width,
                            kStatusBarHeight);
    mLog_->setGeometry(0, app::TispFORM::kClientHeight, width, 100);
  }
  const app::Rect& version = form_.Lver.place;
  if (lver_->geometry() != QRect(version.left, version.top, version.width, version.height))
    Place(*lver_, version);
  const app::Rect& status = form_.Info1Place;
  if (info1_->geometry() != QRect(status.left, status.top, status.width, status.height))
    Place(*info1_, status);
  if (form_.Info1PictureWidth != appliedPictureWidth_) {
    // The display measures its grid for the new picture at its next clear.
    appliedPictureWidth_ = form_.Info1PictureWidth;
    MeasureStatusFont(form_.Info1, appliedPictureWidth_, status.height);
  }
  if (const int panel = form_.StatusBar1[0].width; panel > 0 && panels_[0]->width() != panel)
    panels_[0]->setFixedWidth(panel);
}

// Returning true swallows the key. The form is asked first, then the handler of the focused log or
// device list, and last the window's own keys are held back even if no handler used them.
bool MainWindowView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  // Only keys meant for this window; the window sees them before its
  // controls (a key reaches the filter once, for the widget with the focus).
  if (!widget || widget->window() != this) return false;
  if (widget != QApplication::focusWidget() && widget != this) return false;
  const auto key = KeyChar(*static_cast<QKeyEvent*>(event));
  // KeyChar gives a character for ESC, Enter and Ctrl+letter alone (Ctrl+O is 79 - 65 + 1 = 15);
  // arrows and plain letters go on to the focused control.
  if (!key) return false;
  if (form_.FormKeyPress(*key)) return true;
  if (widget == mLog_ && form_.MlogKeyPress(*key)) return true;
  if (widget == lbHidDevs_ && form_.LBhiddevsKeyPress(*key)) return true;
  // The window's own keys never reach its controls (a check box would
  // take ESC or Ctrl+letters otherwise).
  return *key == app::TispFORM::kEsc || *key == app::TispFORM::kCtrlI ||
         *key == app::TispFORM::kCtrlO || *key == app::TispFORM::kCtrlP;
}

// FormClose() decides: when it returns false the window stays open.
void MainWindowView::closeEvent(QCloseEvent* event) {
  if (form_.FormClose())
    event->accept();
  else
    event->ignore();
}

}  // namespace isp::gui
