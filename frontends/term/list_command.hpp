// --list: enumerate the firmware set carried by an executable and print it.
#pragma once

#include <cstdio>
#include <string>

#include "common/product_data.hpp"
#include "platform/resources.hpp"
#include "platform/ui_port.hpp"

namespace isp::term {

// Asks nothing: every question of the loader gets its safe answer (an
// image of an unknown device stays unidentified) and every message it
// would show is listed. With `json` one JSON object is printed instead of
// the text. Returns the exit status: 0 when the set loaded, 1 when it did
// not (no image, a damaged block, or a fatal loader message).
int RunList(const ProductData& productData, const platform::ResourceStore& resources,
            const std::string& executable, const std::string& parameter1, bool json,
            std::FILE* out);

}  // namespace isp::term
