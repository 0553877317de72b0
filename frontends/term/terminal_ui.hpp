// The UI port of the terminal program: message boxes and questions on
// standard error / standard input. Without a terminal on standard input a
// question is answered No (a dialog Cancel) and the line says so, so an
// unattended run never hangs on a prompt.
#pragma once

#include <cstdio>

#include "platform/ui_port.hpp"

namespace isp::term {

class TerminalUi : public platform::UiPort {
 public:
  TerminalUi(std::FILE* in, std::FILE* out);

  platform::BoxAnswer ShowMessage(const platform::MessageBoxRequest& request) override;
  platform::ChoiceResult ShowChoice(const platform::ChoiceRequest& request) override;
  std::optional<std::string> ShowInput(const platform::InputRequest& request) override;
  void ProcessMessages() override {}
  void RequestTermination() override { terminationRequested_ = true; }
  bool TerminationRequested() const override { return terminationRequested_; }

 private:
  // One line from the input; nullopt at end of input or without a terminal.
  std::optional<std::string> ReadAnswer();

  std::FILE* in_;
  std::FILE* out_;
  bool interactive_;
  bool terminationRequested_ = false;
};

}  // namespace isp::term
