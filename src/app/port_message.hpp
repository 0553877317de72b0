// The update as the window programs run it. When the serial port could not
// be opened the update ends with exit code 2 and no status line of its own;
// the window then shows the port component's message on the status display
// (the terminal program prints the same message), wrapped at blanks to the
// display's width, and the Program command puts its "?" at the end of its
// last line. Shared by the window front ends.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "app/update_procedure.hpp"

namespace isp::app {

// `text` cut at blanks into lines of at most `width` characters (a longer
// word is cut where the line ends).
std::vector<std::string> WrapWords(const std::string& text, std::size_t width);

class PortMessageUpdate : public UpdateProcedure {
 public:
  // Both must outlive this object.
  PortMessageUpdate(Application& app, UpdateProcedure& inner) : app_(app), inner_(inner) {}
  void Programowanie() override;

 private:
  Application& app_;
  UpdateProcedure& inner_;
};

}  // namespace isp::app
