// A whole shell on the terminal UI: input from a pipe, output captured, a
// virtual clock, an in-memory serial backend and an "executable" with
// appended test images.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../firmware/fixtures.hpp"
#include "app/application.hpp"
#include "app/link_runtime.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/serial_fake.hpp"
#include "term_fixture.hpp"
#include "terminal_ui.hpp"

namespace isp::term::test {

// A test calls AddCode for the images it wants and then Started, which builds everything from
// them; app, ui and runtime are null until then.
class TermAppFixture : public ::testing::Test {
 protected:
  // The name is made from the running test's suite and name, so tests do not overwrite each
  // other's file. It needs a running test, as current_test_info() is null outside one.
  static std::string ExePath() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return ::testing::TempDir() + "/term_" + info->test_suite_name() + "_" + info->name() + ".bin";
  }

  // Only collects the block. Started writes the file, so a code added after it does not reach the
  // application.
  void AddCode(std::uint8_t code) {
    blocks.push_back(
        firmware::BuildBlock(0, firmware::test::Image7004(code, "1.00"), firmware::test::Seeds()));
  }

  // The application on the terminal UI (inputIsTerminal: whether a user
  // can answer), started with `params`.
  app::Application& Started(bool inputIsTerminal, std::vector<std::string> params = {}) {
    const std::string exe = ExePath();
    firmware::test::WriteExe(exe, blocks);
    console = std::make_unique<Console>(ConsoleConfig{out.file(), false, false, 80});
    ui = std::make_unique<TerminalUi>(TerminalInput{input.fd(), inputIsTerminal}, *console, json,
                                      clock, &presses);
    app::ApplicationEnvironment env;
    env.productData = &pd;
    env.ui = ui.get();
    env.clock = &clock;
    env.random = &random;
    env.serialBackend = &backend;
    env.resources = &resources;
    env.executablePath = exe;
    env.markerScanStart = 0;
    app = std::make_unique<app::Application>(env, std::move(params));
    runtime = std::make_unique<app::LinkRuntime>(*app, pd, clock);
    // The runtime and the stop handler are set up before Start, so a Ctrl+C handled during the
    // start already reaches the form.
    ui->onStop = [this] { app->form().IstopClick(); };
    app->Start();
    return *app;
  }

  // What the application is given pointers to is declared before it and so outlives it: the
  // runtime is destroyed first, then app, ui and console.
  ProductData pd = ProductData::Embedded();
  platform::VirtualClock clock;
  platform::SeededRandom random{7};
  platform::FakeSerialBackend backend;
  platform::ResourceStore resources;
  std::vector<std::vector<std::uint8_t>> blocks;
  Capture out;
  JsonEvents json;
  InputPipe input;
  PipeInterrupts presses;
  std::unique_ptr<Console> console;
  std::unique_ptr<TerminalUi> ui;
  std::unique_ptr<app::Application> app;
  std::unique_ptr<app::LinkRuntime> runtime;
};

}  // namespace isp::term::test
