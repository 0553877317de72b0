// The firmware images the program carries: the working image and its
// stored slots, the loader OpenFile, and the embedded set enumerated at
// start (its list lines, sorted descriptions, presence flags, family
// captions and completeness check).
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/product_data.hpp"
#include "firmware/catalog.hpp"
#include "firmware/container.hpp"
#include "firmware/identify.hpp"
#include "platform/resources.hpp"
#include "platform/ui_port.hpp"

namespace isp::firmware {

// What the firmware layer shows in the main window.
class FirmwareView {
 public:
  virtual ~FirmwareView() = default;
  // The version line changed (two text lines separated by CR LF).
  virtual void VersionLineChanged(const std::string& text) = 0;
  // A multi-image set or a family caption makes the Info button visible.
  virtual void ShowInfoButton() = 0;
};

// The working image: up to kMaxPayload bytes. A load makes exactly its
// image addressable and zero beyond it, so that nothing a larger image left
// can be read as part of a smaller one.
class ImageMemory {
 public:
  // Starts a load of n bytes: all of them zero, nothing beyond them
  // (counted in Writes).
  std::uint8_t* Load(std::size_t n);
  // Makes the first n bytes addressable (keeping what they hold) and returns
  // the buffer for writing (counted in Writes).
  std::uint8_t* Reserve(std::size_t n);
  // How often the buffer was handed out for writing.
  std::uint64_t Writes() const { return writes_; }
  // Takes bytes loaded elsewhere as the whole buffer (a write).
  void Adopt(std::vector<std::uint8_t>&& bytes);
  std::uint8_t At(std::size_t i) const { return i < bytes_.size() ? bytes_[i] : 0; }
  // n bytes from offset (zero beyond what was ever loaded).
  std::string Text(std::size_t offset, std::size_t n) const;
  std::span<const std::uint8_t> View(std::size_t offset, std::size_t n);
  std::size_t allocated() const { return bytes_.size(); }

 private:
  void Grow(std::size_t n);
  std::vector<std::uint8_t> bytes_;
  std::uint64_t writes_ = 0;
};

// A stored image: where its block is in the executable. Loading it reads
// and checks the block again (the work image keeps the block loaded last),
// so that a set of large images is not held in memory twice.
struct ImageSlot {
  std::uint64_t offset = 0;  // the block's first payload byte in the executable
  std::int32_t length = 0;   // SlotLength: the block's L
  DevCode device = 0;        // SlotDevice
  std::uint8_t kind = 0;     // SlotKind
};

struct SetDescription {
  std::string description;
  std::string extra;
};

// What the enumeration found in one block (for listings).
struct EnumeratedImage {
  std::uint16_t block = 0;
  DevCode imageDeviceCode = 0;
  DevCode deviceCode = 0;  // after the user's choice; 0 when cancelled
  std::uint8_t kind = 0;
  std::optional<std::uint32_t> rawKind;
  std::int32_t length = 0;
  std::uint8_t language = kUnknownLanguage;
  std::string label;
};

struct FirmwareConfig {
  std::string executablePath;  // the file the blocks are appended to
  std::uint64_t markerScanStart = 0;
  std::string parameter1;  // the program's first parameter ("OVERWRITE" mode)
};

class FirmwareImages {
 public:
  FirmwareImages(const ProductData& productData, platform::UiPort& ui, FirmwareView& view,
                 const platform::ResourceStore& resources, FirmwareConfig config);

  // Loads one image into the working image: from the named resource (with
  // its length L), or from the set (empty name) for `deviceCode` or, with
  // code 0, block number FirmwareIndex / the default device.
  void OpenFile(const std::string& resourceName, std::int32_t resourceLength, DevCode deviceCode);
  // Enumerates the embedded set; called once at start.
  void ReadFiles();
  // The 64 bytes of the working image from offset, zero bytes included.
  std::string ReadImageText(std::size_t offset) const {
    return WorkImage.Text(offset, kRecordSize);
  }
  // Shows a text in the version line unless a family caption holds it.
  void SetVersionLine(const std::string& text);
  // The device loaded by default: the last present code in priority order.
  DevCode DefaultDevice() const;

  const Catalog& catalog() const { return catalog_; }
  const std::string& versionLine() const { return versionLine_; }
  std::span<const std::uint8_t> payload() { return WorkImage.View(0, PayloadLength()); }
  std::size_t PayloadLength() const {
    return ImageLength >= 4 ? static_cast<std::size_t>(ImageLength - 4) : 0;
  }

  // Working image and its attributes.
  ImageMemory WorkImage;
  std::int32_t ImageLength = 0;
  std::uint8_t ImageKind = 0;
  std::optional<std::uint32_t> RawKind;
  std::string LoadedImagePath;
  DevCode DeviceCode = 0;
  DevCode ImageDeviceCode = 0;
  DevCode UserDevice = 0;
  bool ForceOverwrite = false;
  std::uint16_t CardAddress = 255;
  std::string FileId = Identification{}.fileId;
  DevCode FileDeviceCode = 0;
  std::uint8_t FileLanguage = kUnknownLanguage;
  bool ImageClock24 = false;
  std::uint16_t FirmwareIndex = 0;
  std::string VersionLabelText;  // the last load's version label
  std::string DescriptionLine;   // the last load's description text
  bool LoadError = false;        // the last load ended in "File read error"

  // The container block the work image holds as it was loaded and checked
  // (found at `offset` of `path`), while nothing has written to the work
  // image since: loading that block again reads and unscrambles nothing.
  struct LoadedBlock {
    std::string path;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    int kind = 0;
    std::uint64_t writes = 0;
  };
  std::optional<LoadedBlock> loadedBlock;

  // Stored slots (SlotCount = ImageSlots.size()).
  std::vector<ImageSlot> ImageSlots;
  std::int32_t SlotCount() const { return static_cast<std::int32_t>(ImageSlots.size()); }

  // The embedded set.
  std::vector<std::string> SetList;
  std::vector<SetDescription> SetDescriptions;
  std::vector<EnumeratedImage> SetImages;  // parallel to SetList
  bool SetEnumerated = false;
  bool MultiSelect = false;
  bool VersionLineLocked = false;
  bool IncompleteSet = false;
  // The codes whose absence made the set incomplete, in the order found.
  std::vector<DevCode> MissingCodes;
  // "Incomplete set of firmwares." and the list of what is missing.
  std::string IncompleteText() const;
  DeviceProfile Profile;

  static constexpr const char* kNoSpace = "No space to load firmwares.";
  static constexpr const char* kDoubly = "Doubly defined firmware.";
  static constexpr const char* kIncomplete = "Incomplete set of firmwares.";
  static constexpr const char* kReadError = "File read error";

 private:
  bool LoadFromResource(const std::string& name, std::int32_t length);
  void Identify();
  bool ChooseDevice();
  void ShowFamilyCaption(bool fromSlot);
  void FileIntoSlot();
  void AddDescription();
  void CheckCompleteness();
  void FatalBox(const char* text);
  // While the set is enumerated, the blocks after `index` are read,
  // unscrambled and checked on other cores meanwhile: start-up is almost
  // all unscrambling, a chain of dependent steps that one core cannot
  // shorten. At most kPrefetchBlocks are held besides the work image.
  static constexpr int kPrefetchBlocks = 1;
  void PrefetchAfter(int index);
  // The prefetched payload of block `index` at `at` (nullopt inside: it did
  // not read or check); nullopt when it was not prefetched.
  std::optional<std::optional<std::vector<std::uint8_t>>> TakePrefetched(int index,
                                                                         const BlockLocation& at);
  struct Prefetch {
    int index = 0;
    BlockLocation at;
    std::future<std::optional<std::vector<std::uint8_t>>> payload;
  };
  std::deque<Prefetch> prefetch_;

  const FirmwareProductData& data_;
  platform::UiPort& ui_;
  FirmwareView& view_;
  const platform::ResourceStore& resources_;
  FirmwareConfig config_;
  Catalog catalog_;
  LegacyTable legacy_;
  std::string versionLine_;
};

}  // namespace isp::firmware
