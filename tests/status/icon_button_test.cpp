/*
 * Checks a picture button whose enable and disable calls take the name of the picture to show, so
 * state and look change in one call while the hint stays. A click reaches the handler only if the
 * button is enabled and visible and a handler is set; otherwise Click returns false. Changes of
 * the look are counted twice, by the change handler and by a version number.
 */
#include <gtest/gtest.h>

#include "components/icon_button.hpp"

namespace isp::components {
namespace {

TEST(TVTImage, EnableAndDisableSetStateAndPictureTogether) {
  TVTImage button("Program (Ctrl+P)");
  button.VTdisable("II_prog");
  EXPECT_FALSE(button.Enabled());
  EXPECT_EQ(button.PictureName(), "II_prog");
  button.VTenable("IA_prog");
  EXPECT_TRUE(button.Enabled());
  EXPECT_EQ(button.PictureName(), "IA_prog");
  EXPECT_EQ(button.Hint(), "Program (Ctrl+P)");
}

TEST(TVTImage, PictureNamesMatchWithoutRegardToCase) {
  TVTImage button;
  button.VTenable("IA_prog");
  EXPECT_TRUE(button.ShowsPicture("IA_PROG"));
  EXPECT_TRUE(button.ShowsPicture("ia_prog"));
  EXPECT_FALSE(button.ShowsPicture("II_PROG"));
}

struct ClickCase {
  bool enabled;
  bool visible;
  bool runs;
};

TEST(TVTImage, ClickRunsOnlyWhenEnabledAndVisible) {
  const ClickCase cases[] = {
      {true, true, true},
      {false, true, false},
      {true, false, false},
      {false, false, false},
  };
  for (const auto& c : cases) {
    // A new button and counter for each case keep the state of one case out of the next.
    TVTImage button;
    int clicks = 0;
    button.SetOnClick([&] { ++clicks; });
    if (c.enabled) {
      button.VTenable("IA_stop");
    } else {
      button.VTdisable("II_stop");
    }
    button.SetVisible(c.visible);
    EXPECT_EQ(button.Click(), c.runs) << c.enabled << c.visible;
    EXPECT_EQ(clicks, c.runs ? 1 : 0) << c.enabled << c.visible;
  }
}

TEST(TVTImage, ClickWithoutHandlerDoesNothing) {
  TVTImage button;
  EXPECT_FALSE(button.Click());
}

TEST(TVTImage, EveryChangeOfTheLookIsReported) {
  TVTImage button;
  int changes = 0;
  button.SetChangeHandler([&] { ++changes; });
  button.VTdisable("II_info");
  button.SetVisible(false);
  button.SetVisible(false);  // no change
  // The button is still hidden here, yet enabling it counts as the third change.
  button.VTenable("IA_info");
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(button.Version(), 3u);
}

}  // namespace
}  // namespace isp::components
