// The main window drawn with Qt Widgets, bound to the shell's TispFORM:
// the icon buttons, the version line, the status display, the check boxes,
// the USB device list, the status bar and the (always hidden) log controls.
// Every rule lives in the state objects; this class only mirrors them and
// forwards clicks, keys and the close request.
#pragma once

#include <QObject>
#include <QWidget>
#include <array>

#include "app/main_window.hpp"
#include "icon_pictures.hpp"

class QCheckBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;

namespace isp::gui {

class StatusView;

// A TVTImage: its picture, its hint, visible and enabled as the model says;
// a click runs the model's command (which checks both again).
class IconButtonView : public QWidget {
 public:
  IconButtonView(components::TVTImage& model, IconPictures& pictures, QWidget* parent);
  void SyncFromModel();
  components::TVTImage& model() { return model_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  components::TVTImage& model_;
  IconPictures& pictures_;
};

class MainWindowView : public QWidget {
 public:
  MainWindowView(app::TispFORM& form, const platform::ResourceStore& resources);
  ~MainWindowView() override;

  // Brings every widget up to date with the window's state.
  void SyncFromModel();

  IconButtonView& Iopen() { return *icons_[0]; }
  IconButtonView& Iprogram() { return *icons_[1]; }
  IconButtonView& Istop() { return *icons_[2]; }
  IconButtonView& Iinfo() { return *icons_[3]; }
  QLabel& Lver() { return *lver_; }
  StatusView& Info1() { return *info1_; }
  QCheckBox& CBman() { return *cbMan_; }
  QCheckBox& CBdonotscan() { return *cbDoNotScan_; }
  QListWidget& LBhiddevs() { return *lbHidDevs_; }
  QLabel& StatusPanel(int i) { return *panels_[static_cast<std::size_t>(i)]; }
  QStatusBar& StatusBar1() { return *statusBar_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // The window's width (Qt's window size has no frame, so it is the client
  // width), the version line, the status display and its picture and the
  // first status-bar panel as the window's state lays them out.
  void SyncLayout();

  app::TispFORM& form_;
  IconPictures pictures_;
  QWidget* client_ = nullptr;  // holds every control
  std::array<IconButtonView*, 4> icons_{};
  QLabel* lver_ = nullptr;
  StatusView* info1_ = nullptr;
  QCheckBox* cbMan_ = nullptr;
  QCheckBox* cbDoNotScan_ = nullptr;
  QListWidget* lbHidDevs_ = nullptr;
  QStatusBar* statusBar_ = nullptr;
  std::array<QLabel*, 2> panels_{};
  QPlainTextEdit* mLog_ = nullptr;
  QCheckBox* cbLogComm_ = nullptr;
  QCheckBox* cbLogProg_ = nullptr;
  QPushButton* bClearLog_ = nullptr;
  std::string appliedFocus_;
  int appliedLeft_ = -1;
  int appliedTop_ = -1;
  int appliedWidth_ = -1;
  int appliedPictureWidth_ = -1;
};

}  // namespace isp::gui
