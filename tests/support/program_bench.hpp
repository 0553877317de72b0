// What every harness that runs a whole program on the virtual clock needs:
// the "executable" (a 100-byte head with firmware blocks behind it), the
// program's objects on one clock (application shell, link runtime, update
// sequence and a recorder of each run), and the status display read back
// as lines.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/application.hpp"
#include "app/link_runtime.hpp"
#include "common/product_data.hpp"
#include "firmware/container.hpp"
#include "platform/clock.hpp"
#include "platform/hid_backend.hpp"
#include "platform/random.hpp"
#include "platform/resources.hpp"
#include "update/update_sequence.hpp"

namespace isp::testsupport {

// One firmware block of `kind` as the packer appends it, scrambled with the
// product data's seeds.
inline std::vector<std::uint8_t> FirmwareBlock(const ProductData& pd, int kind,
                                               std::span<const std::uint8_t> payload) {
  const firmware::ScramblerSeeds seeds{pd.firmware().keySeed, pd.firmware().sumSeed};
  return firmware::BuildBlock(kind, payload, seeds);
}

// Writes an "executable": 100 bytes of head, then the blocks in order (the
// programs are told to scan for blocks from the start).
inline void WriteTestExecutable(const std::string& path,
                                const std::vector<std::vector<std::uint8_t>>& blocks) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string head(100, 'x');
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  for (const std::vector<std::uint8_t>& block : blocks)
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size()));
}

// The update procedure as the Program command runs it, with what the run
// left in the stop state before the window is enabled again (which clears it).
class RecordingUpdate : public app::UpdateProcedure {
 public:
  RecordingUpdate(app::UpdateProcedure& inner, app::Application& app) : inner_(inner), app_(app) {}
  void Programowanie() override {
    inner_.Programowanie();
    ++runs;
    userStopped = app_.stop().UserStopped();
  }
  int runs = 0;
  bool userStopped = false;

 private:
  app::UpdateProcedure& inner_;
  app::Application& app_;
};

// The program's objects on one virtual clock. A harness derives from it,
// adds its devices and user interface, and calls MakeProgram once they
// exist. The program refers to them, so a harness whose members it uses
// calls Close in its own destructor, before those members go.
class ProgramStack {
 public:
  explicit ProgramStack(std::uint32_t seed = 11) : random(seed) {}
  ~ProgramStack() { Close(); }
  ProgramStack(const ProgramStack&) = delete;
  ProgramStack& operator=(const ProgramStack&) = delete;

  // The environment of a program on this stack with the given user
  // interface, serial ports and executable.
  app::ApplicationEnvironment Environment(platform::UiPort& ui, platform::SerialBackend& serial,
                                          const std::string& exePath) {
    app::ApplicationEnvironment env;
    env.productData = &pd;
    env.ui = &ui;
    env.clock = &clock;
    env.random = &random;
    env.serialBackend = &serial;
    env.resources = &resources;
    env.executablePath = exePath;
    env.markerScanStart = 0;
    return env;
  }

  // A new program (the last one is closed first) with the command line
  // `params`; the USB link runs on `hid` when given. The Program command
  // runs the update sequence through the recorder.
  void MakeProgram(const app::ApplicationEnvironment& env, std::vector<std::string> params,
                   platform::HidBackend* hid = nullptr) {
    Close();
    app = std::make_unique<app::Application>(env, std::move(params));
    runtime = std::make_unique<app::LinkRuntime>(*app, pd, clock, hid);
    sequence = std::make_unique<update::UpdateSequence>(*app, *runtime, pd, random, clock);
    recorder = std::make_unique<RecordingUpdate>(*sequence, *app);
    runtime->SetUpdateProcedure(*recorder);
  }
  void MakeProgram(platform::UiPort& ui, platform::SerialBackend& serial,
                   const std::string& exePath, std::vector<std::string> params,
                   platform::HidBackend* hid = nullptr) {
    MakeProgram(Environment(ui, serial, exePath), std::move(params), hid);
  }

  // Ends the program, newest object first.
  void Close() {
    recorder.reset();
    sequence.reset();
    runtime.reset();
    app.reset();
  }

  // The status display's lines up to the cursor, without trailing blanks.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    const components::TVTStatus& s = app->status();
    for (int i = 1; i <= s.Cursor(); ++i) {
      std::string l(s.Line(i));
      while (!l.empty() && l.back() == ' ') l.pop_back();
      out.push_back(l);
    }
    return out;
  }
  bool HasLine(const std::string& text) const {
    for (const std::string& l : Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // The first line that starts with `text`, or empty.
  std::string LineStarting(const std::string& text) const {
    for (const std::string& l : Lines())
      if (l.rfind(text, 0) == 0) return l;
    return {};
  }
  std::string AllLines() const {
    std::string all;
    for (const std::string& l : Lines()) all += l + "\n";
    return all;
  }

  ProductData pd = ProductData::Embedded();
  platform::VirtualClock clock;
  platform::SeededRandom random;
  platform::ResourceStore resources;
  std::unique_ptr<app::Application> app;
  std::unique_ptr<app::LinkRuntime> runtime;
  std::unique_ptr<update::UpdateSequence> sequence;
  std::unique_ptr<RecordingUpdate> recorder;
};

}  // namespace isp::testsupport
