/*
 * Applies the state changes of an icon button: each one raises the version and then runs the
 * change handler, though SetVisible skips an unchanged value while Set reports even a repeated
 * one.
 */
#include "components/icon_button.hpp"

#include "common/text.hpp"

namespace isp::components {

bool TVTImage::ShowsPicture(std::string_view name) const {
  return UpperStr(picture_) == UpperStr(name);
}

void TVTImage::SetVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  Changed();
}

bool TVTImage::Click() {
  if (!enabled_ || !visible_ || !onClick_) return false;
  onClick_();
  return true;
}

void TVTImage::Set(bool enabled, std::string_view name) {
  enabled_ = enabled;
  picture_ = std::string(name);
  Changed();
}

void TVTImage::Changed() {
  ++version_;
  if (onChange_) onChange_();
}

}  // namespace isp::components
