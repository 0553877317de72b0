// The icon buttons' pictures: PNG resources compiled into the program,
// found by name without regard to case and decoded once.
#pragma once

#include <QPixmap>
#include <map>
#include <string>
#include <string_view>

#include "platform/resources.hpp"

namespace isp::gui {

class IconPictures {
 public:
  explicit IconPictures(const platform::ResourceStore& resources) : resources_(resources) {}
  // The picture of that resource name; a null pixmap when there is none or
  // it does not decode.
  const QPixmap& Picture(std::string_view name);

 private:
  const platform::ResourceStore& resources_;
  std::map<std::string, QPixmap> cache_;
};

}  // namespace isp::gui
