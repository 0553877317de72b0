/*
 * Connects each dialog model to Qt widgets in both directions. SyncFromModel copies captions,
 * states and selections from the model into the widgets; widget signals write a user's change
 * straight into the model or call one of its click handlers. After such a handler, Finish either
 * ends the modal loop or syncs again, so handlers change only the model and never touch a widget.
 * Key presses take the same path through an application-wide event filter. The views hold
 * references and pointers into their models, so a model must outlive its view.
 */
#include "dialog_views.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>

#include "components/serial_port.hpp"
#include "qt_keys.hpp"
#include "qt_text.hpp"

namespace isp::gui {

namespace {

// CustomizeWindowHint switches off the default title bar, so only the parts named here appear.
constexpr Qt::WindowFlags kFixedDialog =
    Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;

// A width or height of 0 in the model means "not given" and takes the default: a check box placed
// with width 0 gets the 137 pixels its caller passes.
void Place(QWidget& w, const app::Rect& r, int defaultWidth = 0, int defaultHeight = 0) {
  w.setGeometry(r.left, r.top, r.width > 0 ? r.width : defaultWidth,
                r.height > 0 ? r.height : defaultHeight);
}

// The style hint and fixed pitch steer Qt to another fixed-pitch face where Courier New is not
// installed. The size is in pixels because the dialogs are laid out in pixels.
QFont FixedFont(int pixels) {
  QFont f(QStringLiteral("Courier New"));
  f.setStyleHint(QFont::TypeWriter);
  f.setFixedPitch(true);
  f.setPixelSize(pixels);
  return f;
}

void SyncButton(QPushButton& b, const app::Button& m) {
  b.setText(ToQt(m.caption));
  b.setVisible(m.visible);
  b.setEnabled(m.enabled);
  b.setDefault(m.isDefault);
}

void SyncCheckBox(QCheckBox& box, const app::CheckBox& m) {
  // Without the blocker setChecked would emit toggled, whose handler writes to the very model
  // being copied.
  const QSignalBlocker block(box);
  box.setText(ToQt(m.caption));
  box.setChecked(m.checked);
  box.setEnabled(m.enabled);
  box.setVisible(m.visible);
}

// Centred on the screen's work area.
void CentreOnScreen(QWidget& w) {
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // The lower bound of 0 keeps the title and left edge reachable when the dialog is larger than
    // the work area: 800 wide on 640 gives offset 0, not -80.
    w.move(area.left() + std::max(0, (area.width() - w.width()) / 2),
           area.top() + std::max(0, (area.height() - w.height()) / 2));
  }
}

// Centred on the main window.
void CentreOnParent(QWidget& w) {
  if (QWidget* p = w.parentWidget()) {
    const QRect g = p->geometry();
    w.move(g.left() + (g.width() - w.width()) / 2, g.top() + (g.height() - w.height()) / 2);
  } else {
    CentreOnScreen(w);
  }
}

}  // namespace

// --- ModalDialogView --------------------------------------------------------------

ModalDialogView::ModalDialogView(platform::Dialog& model, QWidget* parent)
    : QDialog(parent, kFixedDialog), model_(model) {
  setModal(true);
  // The filter sits on the application, not on the dialog, so that a key meant for a child widget
  // arrives here before the child acts on it.
  qApp->installEventFilter(this);
}

ModalDialogView::~ModalDialogView() {
  qApp->removeEventFilter(this);
}

void ModalDialogView::Finish() {
  switch (model_.Result()) {
    case platform::ModalResult::Ok:
      done(QDialog::Accepted);
      break;
    case platform::ModalResult::Cancel:
      done(QDialog::Rejected);
      break;
    case platform::ModalResult::None:
      SyncFromModel();
      break;
  }
}

// Returning false lets the key go on to its widget; true swallows it. Every living view has its
// filter installed, hidden ones too, so the checks first make sure that the key belongs to this
// visible window.
bool ModalDialogView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress || !isVisible()) return false;
  auto* w = qobject_cast<QWidget*>(watched);
  if (!w || w->window() != this) return false;
  // Qt hands an ignored key press up from parent to parent, and the filter sees each delivery.
  // Widgets between the focus widget and the dialog are skipped here.
  if (w != QApplication::focusWidget() && w != this) return false;
  const auto key = KeyChar(*static_cast<QKeyEvent*>(event));
  if (!key || !model_.FormKeyPress(*key)) return false;
  Finish();
  return true;
}

// --- PortDialogView -----------------------------------------------------------------

PortDialogView::PortDialogView(app::TISP_RS& model, QWidget* parent)
    : ModalDialogView(model, parent), model_(model) {
  setFixedSize(app::TISP_RS::kClientWidth, app::TISP_RS::kClientHeight);
  scroll_ = new QScrollArea(this);
  Place(*scroll_, model_.VTRSPlace);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The scroll area does not size its content, so RebuildChoices has to resize list_ itself.
  scroll_->setWidgetResizable(false);
  list_ = new QWidget;
  scroll_->setWidget(list_);

  for (app::CheckBox* c :
       {&model_.CBslow, &model_.CBrst, &model_.CBrs485, &model_.CBdirectRS, &model_.CBlogging,
        &model_.CBnoencryption, &model_.CBorbitex2expanders}) {
    auto* box = new QCheckBox(this);
    Place(*box, c->place, 137, 17);
    QObject::connect(box, &QCheckBox::toggled, [c](bool on) { c->checked = on; });
    options_.emplace_back(c, box);
  }
  bScan_ = new QPushButton(this);
  Place(*bScan_, model_.Bscan.place);
  QObject::connect(bScan_, &QPushButton::clicked, [this] {
    model_.BscanClick();
    Finish();
  });
  bOk_ = new QPushButton(this);
  Place(*bOk_, model_.Bok.place);
  QObject::connect(bOk_, &QPushButton::clicked, [this] {
    model_.BokClick();
    Finish();
  });
  bCancel_ = new QPushButton(this);
  Place(*bCancel_, model_.Bcancel.place);
  QObject::connect(bCancel_, &QPushButton::clicked, [this] {
    model_.BcancelClick();
    Finish();
  });
}

// The lookup compares addresses, so pass the model's own member, not a copy.
QCheckBox& PortDialogView::Option(const app::CheckBox& model) {
  for (auto& [m, box] : options_)
    if (m == &model) return *box;
  return *options_.front().second;
}

// Buttons are recreated only when the number of choices or a caption differs. Otherwise they stay,
// including the one whose click may have led here through Finish.
void PortDialogView::RebuildChoices() {
  const auto& choices = model_.VTRS().Choices();
  bool same = choices.size() == choices_.size();
  for (std::size_t i = 0; same && i < choices.size(); ++i)
    same = choices_[i]->text() == ToQt(choices[i].caption);
  if (same) return;
  for (QRadioButton* r : choices_) delete r;
  choices_.clear();
  int bottom = 0;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    // The widest of three wins. With a list 200 wide and left 8 the last term is 200 - 4 - 16 =
    // 180; a caption that needs 210 still gets 210.
    auto* r = new QRadioButton(ToQt(choices[i].caption), list_);
    // At least as wide as the caption needs in this style and font.
    const int width = std::max({choices[i].width, r->sizeHint().width(),
                                model_.VTRSPlace.width - 4 - 2 * choices[i].left});
    r->setGeometry(choices[i].left, choices[i].top, width, choices[i].height);
    const int index = static_cast<int>(i);
    // The component decides which choice is checked; the widget follows.
    r->setAutoExclusive(false);
    // The index is captured by value and matches the model's list because every rebuild creates
    // all buttons anew. setChecked does not emit clicked, so a sync cannot trigger this handler.
    QObject::connect(r, &QRadioButton::clicked, [this, index] {
      model_.VTRS().ClickChoice(index);
      Finish();
    });
    // A child added to a parent that is already visible stays hidden until it is shown, as when
    // the list changes while the dialog is open.
    r->show();
    choices_.push_back(r);
    bottom = std::max(bottom, choices[i].top + choices[i].height);
  }
  int right = 0;
  // QRect::right() is left + width - 1, hence the + 1: left 8 and width 180 give 187, and the list
  // must be 188 wide.
  for (QRadioButton* r : choices_) right = std::max(right, r->geometry().right() + 1);
  list_->resize(right, bottom + 8);
  scroll_->setHorizontalScrollBarPolicy(
      right > scroll_->viewport()->width() ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

void PortDialogView::SyncFromModel() {
  setWindowTitle(ToQt(model_.Caption));
  // This has to come before the loop below, which pairs buttons and choices by index.
  RebuildChoices();
  const auto& choices = model_.VTRS().Choices();
  for (std::size_t i = 0; i < choices.size() && i < choices_.size(); ++i) {
    QRadioButton& r = *choices_[i];
    const QSignalBlocker block(r);
    r.setChecked(choices[i].checked);
    r.setEnabled(choices[i].enabled && model_.VTRSEnabled);
    r.setToolTip(ToQt(choices[i].hint));
  }
  scroll_->setVisible(model_.VTRSVisible);
  for (auto& [m, box] : options_) SyncCheckBox(*box, *m);
  SyncButton(*bScan_, model_.Bscan);
  SyncButton(*bOk_, model_.Bok);
  SyncButton(*bCancel_, model_.Bcancel);

  const std::string& focus = model_.FocusedControl;
  // The model names a port choice as "VTRS:" and its index: "VTRS:3" focuses choices_[3]. Digits
  // must follow the colon, since std::stoul throws without them. An index out of range or a
  // disabled choice leaves the focus where it is.
  if (focus.rfind("VTRS:", 0) == 0) {
    const std::size_t index = std::stoul(focus.substr(5));
    if (index < choices_.size() && choices_[index]->isEnabled()) choices_[index]->setFocus();
  }
  // Centring only while hidden keeps a later sync from undoing a move by the user.
  if (!isVisible()) CentreOnScreen(*this);
}

// --- ListChoiceView -----------------------------------------------------------------

ListChoiceView::ListChoiceView(app::TISP_CH& model, QWidget* parent)
    : ListChoiceView(model, model.CBhardware, &model.STinfo, app::TISP_CH::kClientWidth,
                     app::TISP_CH::kClientHeight, parent) {}

ListChoiceView::ListChoiceView(app::TISP_ADR& model, QWidget* parent)
    : ListChoiceView(model, model.CBadr, nullptr, app::TISP_ADR::kClientWidth,
                     app::TISP_ADR::kClientHeight, parent) {}

// Both public constructors delegate here. The question may be null, as for TISP_ADR; question_
// then stays null and SyncFromModel skips it.
ListChoiceView::ListChoiceView(app::ListChoiceDialog& model, app::ComboBox& list,
                               app::Label* question, int width, int height, QWidget* parent)
    : ModalDialogView(model, parent), model_(model), listModel_(list), questionModel_(question) {
  setFixedSize(width, height);
  if (questionModel_) {
    question_ = new QLabel(this);
    Place(*question_, questionModel_->place);
    QFont f = question_->font();
    f.setPixelSize(13);
    question_->setFont(f);
    question_->setWordWrap(true);
    question_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Plain text keeps Qt from guessing that a question containing angle brackets is rich text.
    question_->setTextFormat(Qt::PlainText);
  }
  list_ = new QComboBox(this);
  Place(*list_, listModel_.place);
  list_->setMaxVisibleItems(listModel_.dropDownCount);
  QObject::connect(list_, &QComboBox::currentIndexChanged, [this](int index) {
    // Qt reports -1 when no entry is current, which the model expresses as an empty itemIndex.
    if (index >= 0)
      listModel_.itemIndex = static_cast<std::size_t>(index);
    else
      listModel_.itemIndex.reset();
  });
  bOk_ = new QPushButton(this);
  Place(*bOk_, model_.Bok.place);
  QObject::connect(bOk_, &QPushButton::clicked, [this] {
    model_.BokClick();
    Finish();
  });
  bCancel_ = new QPushButton(this);
  Place(*bCancel_, model_.Bcancel.place);
  QObject::connect(bCancel_, &QPushButton::clicked, [this] {
    model_.BcancelClick();
    Finish();
  });
}

void ListChoiceView::SyncFromModel() {
  setWindowTitle(ToQt(model_.Caption));
  if (question_) question_->setText(LinesToQt(questionModel_->text));
  {
    // Refilling moves the current index. With itemIndex 2 and signals on, clear() would reset it
    // and the first addItem would set it to 0, so the selection would be lost before it is
    // restored below.
    const QSignalBlocker block(list_);
    list_->clear();
    for (const auto& e : listModel_.items) list_->addItem(ToQt(e.text), e.number);
    list_->setCurrentIndex(listModel_.itemIndex ? static_cast<int>(*listModel_.itemIndex) : -1);
  }
  list_->setEnabled(listModel_.enabled);
  SyncButton(*bOk_, model_.Bok);
  SyncButton(*bCancel_, model_.Bcancel);
  // Whatever name the model gives, the focus goes to the list; only an empty name leaves it alone.
  if (!model_.FocusedControl.empty()) list_->setFocus();
  if (!isVisible()) CentreOnParent(*this);
}

// --- ExpanderDialogView -------------------------------------------------------------

ExpanderDialogView::ExpanderDialogView(app::TISP_EXP& model, QWidget* parent)
    : ModalDialogView(model, parent), model_(model) {
  // These flags replace those of the base class and add a minimise button. setWindowFlags hides a
  // visible window, so it belongs in the constructor.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  list_ = new QListWidget(this);
  list_->setFont(FixedFont(13));
  // Lets Qt measure one row for all, which holds because SyncFromModel gives each row the same
  // height.
  list_->setUniformItemSizes(true);
  QObject::connect(list_, &QListWidget::itemChanged, [this](QListWidgetItem* item) {
    const int row = list_->row(item);
    if (row >= 0 && static_cast<std::size_t>(row) < model_.CLBexp.items.size())
      model_.CLBexp.items[static_cast<std::size_t>(row)].checked =
          item->checkState() == Qt::Checked;
  });
  bAll_ = new QPushButton(this);
  bNone_ = new QPushButton(this);
  bOk_ = new QPushButton(this);
  bCancel_ = new QPushButton(this);
  Place(*bAll_, model_.Ball.place);
  Place(*bNone_, model_.Bnone.place);
  Place(*bOk_, model_.Bok.place);
  Place(*bCancel_, model_.Bcancel.place);
  QObject::connect(bAll_, &QPushButton::clicked, [this] {
    model_.BallClick();
    Finish();
  });
  QObject::connect(bNone_, &QPushButton::clicked, [this] {
    model_.BnoneClick();
    Finish();
  });
  QObject::connect(bOk_, &QPushButton::clicked, [this] {
    model_.BokClick();
    Finish();
  });
  QObject::connect(bCancel_, &QPushButton::clicked, [this] {
    model_.BcancelClick();
    Finish();
  });
}

void ExpanderDialogView::SyncFromModel() {
  setWindowTitle(ToQt(model_.Caption));
  // The model's height includes the window frame while Qt's excludes it: a Height of kBaseHeight
  // leaves 102 pixels of client area.
  setFixedSize(model_.Width, model_.Height - kFrameHeight);
  move(model_.Left, model_.Top);
  Place(*list_, model_.CLBexp.place);
  {
    // Each row joins the list on construction, so setFlags would already emit itemChanged with the
    // row still unticked. The handler would then clear item.checked before setCheckState reads it.
    const QSignalBlocker block(list_);
    list_->clear();
    for (const auto& item : model_.CLBexp.items) {
      auto* row = new QListWidgetItem(ToQt(item.text), list_);
      Qt::ItemFlags flags = Qt::ItemIsUserCheckable | Qt::ItemIsSelectable;
      if (item.enabled) flags |= Qt::ItemIsEnabled;
      row->setFlags(flags);
      row->setCheckState(item.checked ? Qt::Checked : Qt::Unchecked);
      row->setSizeHint(QSize(0, app::TISP_EXP::kItemHeight));
    }
  }
  list_->setEnabled(model_.CLBexp.enabled);
  SyncButton(*bAll_, model_.Ball);
  SyncButton(*bNone_, model_.Bnone);
  SyncButton(*bOk_, model_.Bok);
  SyncButton(*bCancel_, model_.Bcancel);
}

// --- InfoDialogView -----------------------------------------------------------------

InfoDialogView::InfoDialogView(app::TISP_INFO& model, QWidget* parent)
    : ModalDialogView(model, parent), model_(model) {
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  memo_ = new QPlainTextEdit(this);
  memo_->setReadOnly(true);
  memo_->setFont(FixedFont(15));
  // Lines are not wrapped, because SyncFromModel makes the memo as wide as the longest one.
  memo_->setLineWrapMode(QPlainTextEdit::NoWrap);
}

void InfoDialogView::SyncFromModel() {
  setWindowTitle(ToQt(model_.Caption));
  const app::Memo& m = model_.Minfo;
  const QString text = LinesToQt(m.text);
  // The dialog's size rule counts 9 pixels a character and 17 a line;
  // where this system's fixed-pitch face is larger, the memo grows to what
  // the text needs so that no line is cut.
  const QFontMetrics metrics(memo_->font());
  int longest = 0;
  const QStringList lines = text.split(QChar('\n'));
  for (const QString& line : lines) longest = std::max(longest, metrics.horizontalAdvance(line));
  // Frame and document margin count on both sides, plus one space of slack.
  const int chrome =
      2 * (memo_->frameWidth() + static_cast<int>(memo_->document()->documentMargin())) +
      metrics.horizontalAdvance(QChar(' '));
  // The model's size is the minimum. For 20 lines at 17 pixels and a chrome of 19 the height
  // needed is 21 * 17 + 19 = 376, one spare line included, so a place 360 high grows to 376.
  const int width = std::max(m.place.width, longest + chrome);
  const int height =
      std::max(m.place.height, static_cast<int>(lines.size() + 1) * metrics.lineSpacing() + chrome);
  setFixedSize(width, height);
  memo_->setGeometry(0, 0, width, height);
  // Setting the text again would reset the scroll position, so it is done only on a change.
  if (memo_->toPlainText() != text) memo_->setPlainText(text);
  QTextCursor cursor = memo_->textCursor();
  // Only a selection of the whole text is carried over. For 120 characters, start 0 and length 120
  // select everything; length 50 just puts the cursor at the end.
  if (m.selLength > 0 && m.selStart == 0 && m.selLength >= m.text.size()) {
    cursor.select(QTextCursor::Document);
  } else {
    cursor.movePosition(QTextCursor::End);
  }
  // textCursor() returned a copy, so the change shows only once it is set back.
  memo_->setTextCursor(cursor);
  memo_->setFocus();
  if (!isVisible()) CentreOnScreen(*this);
}

}  // namespace isp::gui
