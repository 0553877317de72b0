// A whole shell on fakes: scripted user, virtual clock, fixed randomness, an
// in-memory serial backend and an "executable" with appended test images.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../firmware/fixtures.hpp"
#include "app/application.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/scripted_ui.hpp"
#include "platform/serial_fake.hpp"

namespace isp::app::test {

// An update procedure whose runs the test scripts.
class FakeUpdate : public UpdateProcedure {
 public:
  std::function<void(int run)> onRun;  // run counts from 1
  int runs = 0;
  std::vector<int> indexes;  // FirmwareIndex at every run
  firmware::FirmwareImages* firmware = nullptr;

  void Programowanie() override {
    ++runs;
    indexes.push_back(firmware ? firmware->FirmwareIndex : -1);
    if (onRun) onRun(runs);
  }
};

class AppFixture : public ::testing::Test {
 protected:
  ProductData pd = ProductData::Embedded();
  platform::ScriptedUiPort ui;
  platform::VirtualClock clock;
  platform::SeededRandom random{7};
  platform::FakeSerialBackend backend;
  platform::ResourceStore resources;
  std::vector<std::vector<std::uint8_t>> blocks;
  std::unique_ptr<Application> app;
  FakeUpdate update;

  static std::string ExePath() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';  // parameterised names
    return ::testing::TempDir() + "/app_" + name + ".bin";
  }

  void AddCode(std::uint8_t code, const std::string& version = "1.00") {
    blocks.push_back(
        firmware::BuildBlock(0, firmware::test::Image7004(code, version), firmware::test::Seeds()));
  }

  // Builds the application (not started), with the fake update wired in.
  Application& Make(std::vector<std::string> params = {}, bool fakeUpdate = true) {
    const std::string exe = ExePath();
    firmware::test::WriteExe(exe, blocks);
    ui.SetClock(&clock);
    ApplicationEnvironment env;
    env.productData = &pd;
    env.ui = &ui;
    env.clock = &clock;
    env.random = &random;
    env.serialBackend = &backend;
    env.resources = &resources;
    env.executablePath = exe;
    env.markerScanStart = 0;
    app = std::make_unique<Application>(env, std::move(params));
    update.firmware = &app->firmware();
    if (fakeUpdate) app->SetUpdateProcedure(update);
    return *app;
  }

  // Made and started.
  Application& Started(std::vector<std::string> params = {}, bool fakeUpdate = true) {
    Make(std::move(params), fakeUpdate);
    app->Start();
    return *app;
  }
};

}  // namespace isp::app::test
