// The RXBOOT resource built at build time loads as the replacement module
// image for device 40.
#include <gtest/gtest.h>

#include "firmware/images.hpp"
#include "packer.hpp"
#include "platform/scripted_ui.hpp"

namespace isp::pack {
namespace {

// Loads the built RXBOOT file through an in-memory resource store and checks the kind, device code
// and version the loader finds, with a view that ignores its callbacks.
class NullView : public firmware::FirmwareView {
 public:
  void VersionLineChanged(const std::string&) override {}
  void ShowInfoButton() override {}
};

TEST(Rxboot, BuiltResourceIsAModuleImageForDevice40) {
  const std::vector<std::uint8_t> bytes = ReadWholeFile(ISP_TEST_RXBOOT_FILE);
  ASSERT_EQ(bytes.size(), 32772u);
  const ProductData data = ProductData::Embedded();
  platform::ScriptedUiPort ui;
  NullView view;
  platform::ResourceStore store;
  store.Add("RXBOOT", bytes);
  firmware::FirmwareImages images(data, ui, view, store, {"/nonexistent", 0, ""});
  // Name and size must match the resource added above; 32772 is the length asserted after reading.
  images.OpenFile("RXBOOT", 32772, 0);
  ASSERT_FALSE(images.LoadError);
  EXPECT_EQ(images.RawKind, 0x8004u);
  EXPECT_EQ(images.DeviceCode, 40);
  EXPECT_EQ(images.FileId[1], firmware::kIdentified);
  // The version follows the device code byte and the type character, hence offset 2.
  EXPECT_EQ(images.FileId.substr(2, 4), "1.10");
  EXPECT_TRUE(ui.messages().empty());
}

}  // namespace
}  // namespace isp::pack
