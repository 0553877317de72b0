// The shell's dialogs drawn with Qt Widgets: each view mirrors its dialog's
// state, forwards clicks and keys to the dialog's handlers (the dialog sees
// keys first, as its keyboard preview asks) and ends its modal loop when a
// handler closed the dialog.
#pragma once

#include <QDialog>
#include <vector>

#include "app/dialogs.hpp"
#include "qt_ui_port.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QScrollArea;

namespace isp::gui {

// The common part: key preview and the end of the modal loop.
class ModalDialogView : public QDialog, public DialogView {
 public:
  ModalDialogView(platform::Dialog& model, QWidget* parent);
  ~ModalDialogView() override;
  QDialog& widget() override { return *this; }

 protected:
  // After every forwarded action: ends the loop when the dialog was closed,
  // otherwise redraws.
  void Finish();
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  platform::Dialog& model_;
};

// TISP_RS: the port list as a scroll box of radio choices, the options and
// the Scan, OK and Cancel buttons.
class PortDialogView : public ModalDialogView {
 public:
  PortDialogView(app::TISP_RS& model, QWidget* parent);
  void SyncFromModel() override;

  const std::vector<QRadioButton*>& PortChoices() const { return choices_; }
  QCheckBox& Option(const app::CheckBox& model);
  QPushButton& Bscan() { return *bScan_; }
  QPushButton& Bok() { return *bOk_; }
  QPushButton& Bcancel() { return *bCancel_; }

 private:
  void RebuildChoices();

  app::TISP_RS& model_;
  QScrollArea* scroll_ = nullptr;
  QWidget* list_ = nullptr;
  std::vector<QRadioButton*> choices_;
  std::vector<std::pair<app::CheckBox*, QCheckBox*>> options_;
  QPushButton* bScan_ = nullptr;
  QPushButton* bOk_ = nullptr;
  QPushButton* bCancel_ = nullptr;
};

// TISP_CH and TISP_ADR: a drop-down list whose entries carry numbers (with
// the question above it for TISP_CH).
class ListChoiceView : public ModalDialogView {
 public:
  ListChoiceView(app::TISP_CH& model, QWidget* parent);
  ListChoiceView(app::TISP_ADR& model, QWidget* parent);
  void SyncFromModel() override;

  QComboBox& List() { return *list_; }
  QLabel* Question() { return question_; }
  QPushButton& Bok() { return *bOk_; }
  QPushButton& Bcancel() { return *bCancel_; }

 private:
  ListChoiceView(app::ListChoiceDialog& model, app::ComboBox& list, app::Label* question, int width,
                 int height, QWidget* parent);

  app::ListChoiceDialog& model_;
  app::ComboBox& listModel_;
  app::Label* questionModel_;
  QLabel* question_ = nullptr;
  QComboBox* list_ = nullptr;
  QPushButton* bOk_ = nullptr;
  QPushButton* bCancel_ = nullptr;
};

// TISP_EXP: the check list of expanders (disabled entries keep their
// state), All, None, OK, Cancel; sized and placed by the dialog.
class ExpanderDialogView : public ModalDialogView {
 public:
  // Outer height less client height of the dialog as laid out.
  static constexpr int kFrameHeight = app::TISP_EXP::kBaseHeight - 102;

  ExpanderDialogView(app::TISP_EXP& model, QWidget* parent);
  void SyncFromModel() override;

  QListWidget& List() { return *list_; }
  QPushButton& Ball() { return *bAll_; }
  QPushButton& Bnone() { return *bNone_; }

 private:
  app::TISP_EXP& model_;
  QListWidget* list_ = nullptr;
  QPushButton* bAll_ = nullptr;
  QPushButton* bNone_ = nullptr;
  QPushButton* bOk_ = nullptr;
  QPushButton* bCancel_ = nullptr;
};

// TISP_INFO: the read-only memo of the Info command.
class InfoDialogView : public ModalDialogView {
 public:
  InfoDialogView(app::TISP_INFO& model, QWidget* parent);
  void SyncFromModel() override;
  QPlainTextEdit& Memo() { return *memo_; }

 private:
  app::TISP_INFO& model_;
  QPlainTextEdit* memo_ = nullptr;
};

}  // namespace isp::gui
