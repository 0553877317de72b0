// OpenFile: loading one image into the working image, identifying it and,
// while the set is enumerated, filing it into a slot.
#include <algorithm>
#include <cstring>

#include "common/text.hpp"
#include "firmware/image_layout.hpp"
#include "firmware/images.hpp"

namespace isp::firmware {

// Only ever lengthens the buffer: new bytes are zero and held ones stay. Growing may move the
// storage, so pointers and spans handed out earlier must not be used afterwards.
void ImageMemory::Grow(std::size_t n) {
  if (bytes_.size() < n) bytes_.resize(n, 0);
}

std::uint8_t* ImageMemory::Reserve(std::size_t n) {
  Grow(n);
  // OpenFile compares this count with the one noted in loadedBlock. Merely handing out the buffer
  // therefore makes the next load of the same block read it again, even if nothing was written.
  ++writes_;
  return bytes_.data();
}

std::uint8_t* ImageMemory::Load(std::size_t n) {
  // The size becomes exactly n, unlike in Reserve. After a 200-byte image, loading one of 100
  // bytes leaves At(150) reading 0 instead of an old byte.
  bytes_.assign(n, 0);
  ++writes_;
  return bytes_.data();
}

std::string ImageMemory::Text(std::size_t offset, std::size_t n) const {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(At(offset + i));
  return s;
}

void ImageMemory::Adopt(std::vector<std::uint8_t>&& bytes) {
  ++writes_;
  bytes_ = std::move(bytes);  // the old buffer goes: one image in memory
}

// May grow the buffer, hence not const, but does not count as a write, so looking at the image
// keeps loadedBlock valid. The span holds until the buffer next grows or is replaced.
std::span<const std::uint8_t> ImageMemory::View(std::size_t offset, std::size_t n) {
  Grow(offset + n);
  return {bytes_.data() + offset, n};
}

// The product data, ui, view and resources are kept as references and must outlive this object.
// catalog_ and legacy_ are built from data_, which works because data_ is declared before them.
FirmwareImages::FirmwareImages(const ProductData& productData, platform::UiPort& ui,
                               FirmwareView& view, const platform::ResourceStore& resources,
                               FirmwareConfig config)
    : data_(productData.firmware()),
      ui_(ui),
      view_(view),
      resources_(resources),
      config_(std::move(config)),
      catalog_(data_.deviceNames),
      legacy_{data_.legacyTable, data_.legacyPrototype} {}

void FirmwareImages::SetVersionLine(const std::string& text) {
  // While the line is locked, every text is dropped, "File read error" included; callers have to
  // look at LoadError to learn of a failed load.
  if (VersionLineLocked) return;
  versionLine_ = LimitText(text);
  view_.VersionLineChanged(versionLine_);
}

void FirmwareImages::FatalBox(const char* text) {
  ui_.ShowMessage({text, platform::BoxType::Error, platform::BoxButtons::Ok});
  ui_.RequestTermination();
}

namespace {

bool PayloadFits(std::int32_t length) {
  // The length counts the payload and its 4 checksum bytes: 132 means 128 bytes of payload, and 4
  // an empty one. Testing for 4 first keeps negative lengths from wrapping in the unsigned
  // comparison.
  return length >= 4 && static_cast<std::uint32_t>(length - 4) <= kMaxPayload;
}

std::uint32_t Le32(const std::uint8_t* p) {
  // The bytes 78 56 34 12 give 0x12345678. Each byte is widened before its shift so that the top
  // one cannot overflow a signed int.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

// Purely an optimisation: when the file does not open or no further block is found, it returns
// silently and OpenFile loads the block itself later.
void FirmwareImages::PrefetchAfter(int index) {
  platform::BinaryFile scan;
  if (!scan.Open(config_.executablePath)) return;
  // Starting after the last queued block keeps one from being queued twice. With a limit of 1 and
  // index 3, an empty queue gives only block 4; if 4 is already queued, the loop does not run.
  const int last = prefetch_.empty() ? index : std::max(index, prefetch_.back().index);
  for (int i = last + 1; i <= index + kPrefetchBlocks; ++i) {
    std::optional<BlockLocation> at = FindBlock(scan, config_.markerScanStart, i);
    // Checking the length here also guards the task below, where length - 4 would wrap for
    // anything under 4.
    if (!at || !PayloadFits(static_cast<std::int32_t>(at->length))) return;
    // The task owns everything it touches: its own file, its own buffer.
    prefetch_.push_back({i, *at,
                         std::async(std::launch::async,
                                    [path = config_.executablePath, at = *at,
                                     seeds = ScramblerSeeds{data_.keySeed, data_.sumSeed}]()
                                        -> std::optional<std::vector<std::uint8_t>> {
                                      platform::BinaryFile f;
                                      std::vector<std::uint8_t> bytes(at.length - 4);
                                      std::uint8_t sumBytes[4];
                                      // The checksum follows the payload directly, so the second
                                      // read needs no seek. Unscrambling happens in place, and
                                      // only once both reads succeeded.
                                      if (!f.Open(path) || !f.Seek(at.payloadOffset) ||
                                          !f.Read(bytes.data(), bytes.size()) ||
                                          !f.Read(sumBytes, 4) ||
                                          Unscramble(bytes, bytes.data(), seeds) != Le32(sumBytes))
                                        return std::nullopt;
                                      return bytes;
                                    })});
  }
}

std::optional<std::optional<std::vector<std::uint8_t>>> FirmwareImages::TakePrefetched(
    int index, const BlockLocation& at) {
  // Blocks before this one were not asked for after all: awaited and dropped.
  while (!prefetch_.empty() && prefetch_.front().index < index) prefetch_.pop_front();
  // After the loop above, the front is this block or a later one; a later one stays queued for its
  // own turn.
  if (prefetch_.empty() || prefetch_.front().index != index) return std::nullopt;
  Prefetch p = std::move(prefetch_.front());
  prefetch_.pop_front();
  // The prefetched bytes count only if the block is still found at the same place with the same
  // length and kind. On a mismatch they are dropped, and the caller reads the block itself.
  if (p.at.payloadOffset != at.payloadOffset || p.at.length != at.length || p.at.kind != at.kind)
    return std::nullopt;
  // Waits here if the other core has not finished yet.
  return p.payload.get();
}

bool FirmwareImages::LoadFromResource(const std::string& name, std::int32_t length) {
  DeviceCode = 0;
  SetVersionLine("");
  LoadedImagePath.clear();
  CardAddress = 255;
  ImageLength = length;
  // A resource carries no block kind, so its length alone must name a known raw kind. The fields
  // set above stay changed even when this fails.
  if (!LookupRawKind(static_cast<std::uint32_t>(length)) || !PayloadFits(length)) return false;
  RawKind = static_cast<std::uint32_t>(length);
  const platform::Resource* res = resources_.Find(name);
  if (!res) return false;
  const std::size_t n = static_cast<std::size_t>(length - 4);
  // A resource longer than its stated length is accepted; bytes after the checksum are ignored.
  if (res->bytes.size() < n + 4) return false;  // short payload or checksum
  // The work image no longer comes from a block of the executable, so it must not pass for one in
  // a later load or be filed into a slot.
  loadedBlock.reset();
  std::uint8_t* out = WorkImage.Load(n);
  std::uint32_t sum = Unscramble(res->bytes.subspan(0, n), out, {data_.keySeed, data_.sumSeed});
  return sum == Le32(res->bytes.data() + n);
}

// The image comes from a named resource, from the slot of a device, or from block FirmwareIndex of
// the executable. Read and check faults meet at the common failure branch, which sets LoadError;
// an index past the slots or a block that is not found returns early with LoadError still false.
void FirmwareImages::OpenFile(const std::string& resourceName, std::int32_t resourceLength,
                              DevCode deviceCode) {
  LoadError = false;
  RawKind.reset();
  ImageLength = 0;
  ImageKind = 0;
  const ImageSlot* slot = nullptr;
  bool ok = true;

  if (!resourceName.empty()) {
    ok = LoadFromResource(resourceName, resourceLength);
  } else {
    if (deviceCode == 0 && SetEnumerated) deviceCode = DefaultDevice();
    if (deviceCode != 0) {
      for (const auto& s : ImageSlots) {
        // There is no break, so the last match wins. ForceOverwrite still has the value the
        // previous load left; when it is set, every slot matches and the last one is taken.
        if (s.device == deviceCode || ForceOverwrite) {
          slot = &s;
          ImageLength = s.length;
          ImageKind = s.kind;
        }
      }
      if (!slot) ok = false;
      if (FirmwareIndex > SlotCount()) {
        FirmwareIndex = 0;
        return;
      }
    }
    CardAddress = 255;
    platform::BinaryFile file;
    std::optional<BlockLocation> block;
    if (slot)
      block = BlockLocation{slot->kind, static_cast<std::uint32_t>(slot->length), slot->offset};
    if (!slot && ok) {
      if (file.Open(config_.executablePath))
        block = FindBlock(file, config_.markerScanStart, FirmwareIndex);
      if (!block) {
        prefetch_.clear();
        FirmwareIndex = 0;
        return;
      }
      ImageLength = static_cast<std::int32_t>(block->length);
      ImageKind = static_cast<std::uint8_t>(block->kind);
    }
    DeviceCode = 0;
    ImageDeviceCode = 0;
    SetVersionLine("");
    // Kind 0 blocks are told apart by length alone, so a length without a raw kind cannot be
    // loaded.
    if (ImageKind == 0) {
      if (LookupRawKind(static_cast<std::uint32_t>(ImageLength)))
        RawKind = static_cast<std::uint32_t>(ImageLength);
      else
        ok = false;
    }
    // Lengths that cannot be a payload (negative, or larger than the image
    // memory) are read faults, whatever the block kind.
    if (!PayloadFits(ImageLength)) ok = false;
    // The same block loaded again (the set's enumeration, the default
    // load, the update's own load) is still in the work image.
    const bool held = ok && block && loadedBlock && loadedBlock->path == config_.executablePath &&
                      loadedBlock->offset == block->payloadOffset &&
                      loadedBlock->length == block->length && loadedBlock->kind == block->kind &&
                      loadedBlock->writes == WorkImage.Writes();
    // The outer nullopt means the block was not prefetched and is read below; the inner one means
    // it was, but failed to read or check, which is a read error.
    std::optional<std::optional<std::vector<std::uint8_t>>> prefetched;
    if (ok && !held && !slot && block) prefetched = TakePrefetched(FirmwareIndex, *block);
    // A block this thread unscrambles itself: the next one is unscrambled on
    // another core meanwhile (at most one image besides the work image).
    if (ok && !held && !prefetched && !slot && block && !SetEnumerated)
      PrefetchAfter(FirmwareIndex);
    // Adopting a block starts no new prefetch, so the work alternates: block 1 is unscrambled here
    // while 2 runs on another core, then 2 is adopted, and 3 is unscrambled here while 4 runs.
    if (ok && !held && prefetched) {
      loadedBlock.reset();
      ok = prefetched->has_value();
      if (ok) WorkImage.Adopt(std::move(**prefetched));
    } else if (ok && !held) {
      // Forgotten before the buffer is overwritten, so that a load failing halfway leaves no
      // record of a block that is no longer there.
      loadedBlock.reset();
      const std::size_t n = PayloadLength();
      std::uint8_t* out = WorkImage.Load(n);
      // A slot load has not opened the file yet. Otherwise it is already open, and reading goes on
      // from where FindBlock left it.
      if (slot) ok = file.Open(config_.executablePath) && file.Seek(slot->offset);
      // Unscrambled where it was read: no second copy of the image.
      std::uint8_t sumBytes[4];
      ok = ok && file.Read(out, n) && file.Read(sumBytes, 4) &&
           Unscramble({out, n}, out, {data_.keySeed, data_.sumSeed}) == Le32(sumBytes);
    }
    // The write count is taken after the load, so any later Load, Reserve or Adopt makes it differ
    // and forces a fresh read.
    if (ok && !held)
      loadedBlock = LoadedBlock{config_.executablePath, block->payloadOffset, block->length,
                                block->kind, WorkImage.Writes()};
    file.Close();
  }
  // A multi-part image whose part headers point outside it is damaged: it
  // is refused here, before any device is erased for it.
  if (ok && ImageKind == 2 && !PartHeadersFit(payload())) ok = false;

  if (!ok) {
    prefetch_.clear();  // the enumeration ends here: nothing more is needed
    FirmwareIndex = 0;
    LoadError = true;
    SetVersionLine(kReadError);
    return;
  }

  Identify();

  // Set anew only now, after the slot search above used the old value; the result takes effect in
  // the next call.
  ForceOverwrite = false;
  if (UpperStr(config_.parameter1) == "OVERWRITE") {
    DeviceCode = UserDevice;
    ForceOverwrite = true;
  }

  // On cancel the image stays loaded with DeviceCode 0, but gets no description, presence mark or
  // slot.
  if (DeviceCode == 0 && !ChooseDevice()) return;

  CatalogEntry entry = catalog_.CatalogName(DeviceCode);
  DescriptionLine = DescriptionText(entry.name, VersionLabelText,
                                    Identification{FileId, FileDeviceCode, FileLanguage});

  // Marks the code found in the image, not the device the user chose.
  const bool wasPresent = Profile.Mark(ImageDeviceCode);
  ShowFamilyCaption(slot != nullptr);

  if (!SetEnumerated) {
    Family family;
    if (FamilyOf(ImageDeviceCode, family) && FamilyInSlots(family)) FileIntoSlot();
    AddDescription();
    // Only an error during enumeration: later loads normally meet a code that is already marked.
    if (wasPresent) FatalBox(kDoubly);
  }
  if (resourceName.empty()) LoadedImagePath = LimitText(config_.executablePath);
}

// Starts from a default identification, so an image without a record overwrites what the previous
// load left. DeviceCode then stays 0, which makes OpenFile ask for the device.
void FirmwareImages::Identify() {
  Identification id;
  auto raw = RawKind ? LookupRawKind(*RawKind) : std::nullopt;
  if (ImageKind == 0 && raw && raw->place == RecordPlace::LegacySearch) {
    LegacyIdentification legacy = IdentifyLegacyImage(WorkImage.View(0, PayloadLength()), legacy_);
    id = legacy.id;
    ImageClock24 = legacy.clock24;
  } else if (auto offset = RecordOffset(ImageKind, static_cast<std::uint32_t>(ImageLength))) {
    id = IdentifyRecord(ReadImageText(*offset));
  }
  FileId = LimitText(id.fileId);
  FileDeviceCode = id.deviceCode;
  FileLanguage = id.language;
  VersionLabelText = VersionLabel(id);
  if (id.type() == kIdentified) {
    DeviceCode = FileDeviceCode;
    ImageDeviceCode = FileDeviceCode;
  }
}

bool FirmwareImages::ChooseDevice() {
  // A block the enumeration met unidentified was given its device then:
  // that answer holds for every later load of the block.
  if (SetEnumerated)
    for (const EnumeratedImage& im : SetImages)
      if (im.block == FirmwareIndex && im.imageDeviceCode == 0 && im.deviceCode != 0) {
        DeviceCode = im.deviceCode;
        UserDevice = DeviceCode;
        return true;
      }
  platform::ChoiceRequest req;
  req.caption = "Choose device";
  req.text = "Unknown firmware in file. Please choose device to continue.";
  for (const auto& [code, name] : catalog_.names()) {
    if (code < 1 || code > 512) continue;
    req.entries.push_back({name + Catalog::ChipSuffix(code), code});
  }
  // Sorted by the shown text; each entry carries its code along, so the chosen position still
  // leads to the right device.
  std::stable_sort(req.entries.begin(), req.entries.end(),
                   [](const auto& a, const auto& b) { return a.text < b.text; });
  // Confirming without a valid selection shows the box again; only cancelling or a real choice
  // ends the loop. Listed codes start at 1, so a choice always makes DeviceCode nonzero.
  while (DeviceCode == 0) {
    platform::ChoiceResult r = ui_.ShowChoice(req);
    if (!r.ok) return false;
    if (r.selected && *r.selected < req.entries.size()) {
      DeviceCode = static_cast<DevCode>(req.entries[*r.selected].number);
      UserDevice = DeviceCode;
    }
  }
  return true;
}

void FirmwareImages::FileIntoSlot() {
  // Checked before adding, so the list never exceeds kSlotCount.
  if (SlotCount() >= kSlotCount || !PayloadFits(ImageLength)) {
    FatalBox(kNoSpace);
    return;
  }
  // The block was just loaded from the executable: the slot keeps its place.
  if (!loadedBlock) return;
  ImageSlot s;
  s.offset = loadedBlock->offset;
  s.length = ImageLength;
  s.device = ImageDeviceCode;
  s.kind = ImageKind;
  ImageSlots.push_back(std::move(s));
}

}  // namespace isp::firmware
