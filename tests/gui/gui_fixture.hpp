// The window program on fakes: the Qt views and UI port over a shell with a
// virtual clock, fixed randomness, an in-memory serial backend and an
// "executable" with appended test images. Runs on the offscreen platform.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../firmware/fixtures.hpp"
#include "app/application.hpp"
#include "gui_program.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/serial_fake.hpp"

namespace isp::gui::test {

class FakeUpdate : public app::UpdateProcedure {
 public:
  std::function<void()> onRun;
  int runs = 0;
  void Programowanie() override {
    ++runs;
    if (onRun) onRun();
  }
};

class GuiFixture : public ::testing::Test {
 protected:
  GuiFixture() {
    QApplication::setQuitOnLastWindowClosed(false);
    // Without a scripted action a modal window is recorded and closed, as
    // a user closing it would.
    WhenShown([](QWidget& w, DialogView*, std::string_view) {
      if (auto* d = qobject_cast<QDialog*>(&w)) d->done(QDialog::Rejected);
    });
  }
  ~GuiFixture() override {
    views.reset();
    app.reset();
  }

  void AddCode(std::uint8_t code, const std::string& version = "1.00") {
    blocks.push_back(
        firmware::BuildBlock(0, firmware::test::Image7004(code, version), firmware::test::Seeds()));
  }

  static std::string ExePath() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    return ::testing::TempDir() + "/gui_" + name + ".bin";
  }

  app::Application& Started(std::vector<std::string> params = {}) {
    const std::string exe = ExePath();
    firmware::test::WriteExe(exe, blocks);
    app::ApplicationEnvironment env;
    env.productData = &pd;
    env.ui = &ui;
    env.clock = &clock;
    env.random = &random;
    env.serialBackend = &backend;
    env.resources = &resources;
    env.executablePath = exe;
    env.markerScanStart = 0;
    SetSystemColours(env);
    SetStatusMeasure(env);
    app = std::make_unique<app::Application>(env, std::move(params));
    app->SetUpdateProcedure(update);
    views = std::make_unique<GuiViews>(*app, ui, resources);
    app->Start();
    ui.ProcessMessages();
    startupShown = shown;  // e.g. the incomplete-set warning
    shown.clear();
    return *app;
  }

  app::TispFORM& form() { return app->form(); }
  MainWindowView& main() { return views->main(); }

  // A key as the user types it, sent to the widget with the focus (or to
  // `target`).
  static void Key(int key, Qt::KeyboardModifiers mods = Qt::NoModifier, QWidget* target = nullptr) {
    QWidget* w = target ? target : QApplication::focusWidget();
    if (!w) w = QApplication::activeModalWidget();
    ASSERT_NE(w, nullptr);
    QKeyEvent press(QEvent::KeyPress, key, mods);
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, mods);
    QApplication::sendEvent(w, &release);
  }

  // What the next modal window does: `action` sees it on screen.
  void WhenShown(std::function<void(QWidget&, DialogView*, std::string_view)> action) {
    ui.SetShownHook([this, action](QWidget& w, DialogView* v, std::string_view name) {
      shown.emplace_back(name);
      action(w, v, name);
      // A window the action left open would hang the test: fail instead.
      if (auto* d = qobject_cast<QDialog*>(&w); d && d->isVisible()) {
        ADD_FAILURE() << "modal window " << name << " left open";
        d->done(QDialog::Rejected);
      }
    });
  }

  // One application object per test, created first and destroyed last.
  char programName_[10] = "gui_tests";
  char* argv_[2] = {programName_, nullptr};
  int argc_ = 1;
  QApplication qapp_{argc_, argv_};
  ProductData pd = ProductData::Embedded();
  QtUiPort ui;
  platform::VirtualClock clock;
  platform::SeededRandom random{7};
  platform::FakeSerialBackend backend;
  platform::ResourceStore resources = platform::EmbeddedResources();
  std::vector<std::vector<std::uint8_t>> blocks;
  FakeUpdate update;
  std::unique_ptr<app::Application> app;
  std::unique_ptr<GuiViews> views;
  std::vector<std::string> shown;  // names of the modal windows shown
  std::vector<std::string> startupShown;
};

}  // namespace isp::gui::test
