// The icon buttons' pictures: PNG resources compiled into the program,
// found by name without regard to case, decoded once with the Windows
// Imaging Component into premultiplied 32-bit bitmaps for AlphaBlend.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <string_view>

#include "platform/resources.hpp"

namespace isp::win32ui {

struct Picture {
  HBITMAP bitmap = nullptr;
  int width = 0;
  int height = 0;
};

class Pictures {
 public:
  explicit Pictures(const platform::ResourceStore& resources) : resources_(resources) {}
  ~Pictures();
  Pictures(const Pictures&) = delete;
  Pictures& operator=(const Pictures&) = delete;
  // The picture of that resource name; an empty one when there is none or
  // it does not decode.
  const Picture& Find(std::string_view name);
  // Draws the picture into `rect` of `dc`, scaled, over what is there.
  static void Draw(HDC dc, const Picture& picture, const RECT& rect);

 private:
  const platform::ResourceStore& resources_;
  std::map<std::string, Picture> cache_;
};

}  // namespace isp::win32ui
