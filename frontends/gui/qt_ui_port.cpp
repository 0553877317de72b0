/*
 * Serves the core's requests for boxes, dialogs, timer and message processing with Qt. Every modal
 * window here goes through ExecModal, which keeps a stack of the open ones; RequestTermination
 * rejects that stack, and its flag then stops new windows and the main loop from starting. A
 * dialog of the core must be registered with its view before ShowModal can draw it.
 */
#include "qt_ui_port.hpp"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "qt_text.hpp"

namespace isp::gui {

namespace {

using platform::BoxAnswer;
using platform::BoxButtons;
using platform::BoxType;

QMessageBox::Icon IconOf(BoxType type) {
  switch (type) {
    case BoxType::Information:
      return QMessageBox::Information;
    case BoxType::Confirmation:
      return QMessageBox::Question;
    case BoxType::Warning:
      return QMessageBox::Warning;
    case BoxType::Error:
      return QMessageBox::Critical;
  }
  return QMessageBox::Information;
}

QMessageBox::StandardButtons ButtonsOf(BoxButtons buttons) {
  switch (buttons) {
    case BoxButtons::Ok:
      return QMessageBox::Ok;
    case BoxButtons::YesNo:
      return QMessageBox::Yes | QMessageBox::No;
    case BoxButtons::YesNoYesToAll:
      return QMessageBox::Yes | QMessageBox::No | QMessageBox::YesToAll;
  }
  return QMessageBox::Ok;
}

// Closing a question box without a button counts as its safe answer.
BoxAnswer AnswerOf(int button, BoxButtons buttons) {
  switch (button) {
    case QMessageBox::Yes:
      return BoxAnswer::Yes;
    case QMessageBox::YesToAll:
      return BoxAnswer::YesToAll;
    case QMessageBox::No:
      return BoxAnswer::No;
    case QMessageBox::Ok:
      return BoxAnswer::Ok;
    default:
      return buttons == BoxButtons::Ok ? BoxAnswer::Ok : BoxAnswer::No;
  }
}

}  // namespace

QtUiPort::QtUiPort() {
  timer_.setTimerType(Qt::CoarseTimer);
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    if (onTick_) onTick_();
  });
}

QtUiPort::~QtUiPort() {
  timer_.stop();
}

void QtUiPort::SetMainWindow(QWidget* window) {
  mainWindow_ = window;
  // A title set before the window existed is applied now.
  if (mainWindow_ && !title_.empty()) mainWindow_->setWindowTitle(ToQt(title_));
}

void QtUiPort::RegisterDialog(const platform::Dialog& dialog, DialogView& view) {
  // Keyed by the dialog's address, which ShowModal looks up again; the view is not owned and must
  // live as long as it is registered.
  views_[&dialog] = &view;
}

int QtUiPort::ExecModal(QDialog& window, DialogView* view, std::string_view name) {
  // After termination nothing more opens; the callers see a rejection and give their cancel
  // answer.
  if (terminationRequested_) return QDialog::Rejected;
  modalStack_.push_back(&window);
  if (shownHook_) {
    const std::string shownName(name);
    // A zero timer fires only once exec() processes events, so the hook meets an open window. The
    // window is its context, which drops the call if the window goes first; the name is copied
    // because a string_view may not last that long.
    QTimer::singleShot(0, &window, [this, &window, view, shownName] {
      if (shownHook_) shownHook_(window, view, shownName);
    });
  }
  const int result = window.exec();
  modalStack_.pop_back();
  return result;
}

BoxAnswer QtUiPort::ShowMessage(const platform::MessageBoxRequest& request) {
  QMessageBox box(IconOf(request.type), QString::fromLatin1(kBoxTitle), LinesToQt(request.text),
                  ButtonsOf(request.buttons), mainWindow_);
  // Enter answers Yes in the question boxes, while closing one counts as No.
  box.setDefaultButton(request.buttons == BoxButtons::Ok ? QMessageBox::Ok : QMessageBox::Yes);
  ExecModal(box, nullptr, "MessageBox");
  // With no clicked button, as after a rejection by RequestTermination, the lookup yields NoButton
  // and AnswerOf takes its default.
  return AnswerOf(box.standardButton(box.clickedButton()), request.buttons);
}

platform::ChoiceResult QtUiPort::ShowChoice(const platform::ChoiceRequest& request) {
  QDialog dialog(mainWindow_);
  dialog.setWindowTitle(ToQt(request.caption));
  auto* layout = new QVBoxLayout(&dialog);
  auto* text = new QLabel(LinesToQt(request.text), &dialog);
  text->setWordWrap(true);
  layout->addWidget(text);
  auto* list = new QComboBox(&dialog);
  for (const auto& e : request.entries) list->addItem(ToQt(e.text), e.number);
  list->setCurrentIndex(-1);
  layout->addWidget(list);
  auto* buttons = new QDialogButtonBox(&dialog);
  buttons->addButton(ToQt(request.okCaption), QDialogButtonBox::AcceptRole);
  buttons->addButton(ToQt(request.cancelCaption), QDialogButtonBox::RejectRole);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  list->setFocus();

  platform::ChoiceResult result;
  result.ok = ExecModal(dialog, nullptr, "ChoiceBox") == QDialog::Accepted;
  // The selection is an index into request.entries, not the entry's number, and is filled in on
  // cancel too; nothing is preselected, so it can be left unset.
  if (list->currentIndex() >= 0) result.selected = static_cast<std::size_t>(list->currentIndex());
  return result;
}

std::optional<std::string> QtUiPort::ShowInput(const platform::InputRequest& request) {
  QInputDialog dialog(mainWindow_);
  dialog.setInputMode(QInputDialog::TextInput);
  dialog.setWindowTitle(ToQt(request.caption));
  dialog.setLabelText(ToQt(request.prompt));
  dialog.setTextValue(ToQt(request.defaultText));
  // Cancel gives nullopt, while OK on an empty field gives an empty string.
  if (ExecModal(dialog, nullptr, "InputBox") != QDialog::Accepted) return std::nullopt;
  return FromQt(dialog.textValue());
}

void QtUiPort::ProcessMessages() {
  // Handles the pending events and returns without waiting for more.
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void QtUiPort::RequestTermination() {
  // From here ExecModal refuses new windows, so code resuming after a closed one cannot open the
  // next.
  terminationRequested_ = true;
  // Modal windows close first; the main loop then ends.
  for (auto& d : modalStack_)
    if (d) d->reject();
  QCoreApplication::exit(0);
}

platform::ModalResult QtUiPort::ShowModal(platform::Dialog& dialog) {
  auto it = views_.find(&dialog);
  if (it == views_.end()) return platform::ModalResult::Cancel;
  DialogView& view = *it->second;
  // BeginModal comes before the copy so that the view shows the dialog's state at its start. The
  // answer is then read from the dialog, not from Qt's return code.
  dialog.BeginModal();
  view.SyncFromModel();
  ExecModal(view.widget(), &view, dialog.DialogName());
  const platform::ModalResult result = dialog.Result();
  // Closing the window without a button counts as Cancel.
  return result == platform::ModalResult::None ? platform::ModalResult::Cancel : result;
}

void QtUiPort::StartTimer(std::uint32_t intervalMs, std::function<void()> onTick) {
  onTick_ = std::move(onTick);
  timer_.start(static_cast<int>(intervalMs));
}

void QtUiPort::StopTimer() {
  timer_.stop();
  onTick_ = nullptr;
}

void QtUiPort::SetTaskbarTitle(const std::string& title) {
  title_ = title;
  if (mainWindow_) mainWindow_->setWindowTitle(ToQt(title));
}

std::optional<platform::WorkArea> QtUiPort::DesktopWorkArea() const {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return std::nullopt;
  const QRect area = screen->availableGeometry();
  return platform::WorkArea{area.width(), area.height()};
}

void QtUiPort::RunMessageLoop() {
  // An exit() made before exec() has no effect on it, so a termination asked for earlier is caught
  // here.
  if (terminationRequested_) return;
  QApplication::exec();
}

}  // namespace isp::gui
