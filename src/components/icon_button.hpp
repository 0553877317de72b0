// An icon button of the main window: an image control whose enabled state and
// picture are always set together, so that its look never disagrees with
// what a click does. Pictures are named resources ("IA_prog" for the active
// Program icon, "II_prog" for the inactive one, ...); the model keeps the
// name and a front end loads the picture by it, without regard to case.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace isp::components {

class TVTImage {
 public:
  TVTImage() = default;
  explicit TVTImage(std::string hint) : hint_(std::move(hint)) {}

  // Enables the button and shows the picture of that name.
  void VTenable(std::string_view name) { Set(true, name); }
  // Disables the button and shows the picture of that name.
  void VTdisable(std::string_view name) { Set(false, name); }

  bool Enabled() const { return enabled_; }
  // The resource name last given to VTenable or VTdisable (empty before).
  const std::string& PictureName() const { return picture_; }
  // Whether the picture shown is the resource of that name (case ignored).
  bool ShowsPicture(std::string_view name) const;

  bool Visible() const { return visible_; }
  void SetVisible(bool visible);

  const std::string& Hint() const { return hint_; }
  void SetHint(std::string hint) { hint_ = std::move(hint); }

  // The command the button runs.
  void SetOnClick(std::function<void()> handler) { onClick_ = std::move(handler); }
  // A click or its keyboard shortcut: runs the command only while the button
  // is enabled and visible. True when it ran.
  bool Click();

  // Called after every change of the look (picture, enabled state,
  // visibility).
  void SetChangeHandler(std::function<void()> handler) { onChange_ = std::move(handler); }
  // Grows by one at every change of the look.
  std::uint64_t Version() const { return version_; }

 private:
  void Set(bool enabled, std::string_view name);
  void Changed();

  bool enabled_ = true;
  bool visible_ = true;
  std::string picture_;
  std::string hint_;
  std::function<void()> onClick_;
  std::function<void()> onChange_;
  std::uint64_t version_ = 0;
};

}  // namespace isp::components
