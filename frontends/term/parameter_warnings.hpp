// Warnings about program parameters that the tool does not take: a port
// number out of range, an over-long device path, a region or serial-number
// parameter that is malformed or in the wrong place. The shell ignores such
// parameters (the program starts interactively, the region and the serial
// number are left as they are); the terminal program says so, so that a
// typing error in a script is not silently dropped.
#pragma once

#include <string>
#include <vector>

namespace isp::term {

// One line per parameter that is not taken, in parameter order.
std::vector<std::string> ParameterWarnings(const std::vector<std::string>& params);

}  // namespace isp::term
