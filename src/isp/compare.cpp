// The read-back comparison: for every 128-byte block the boot loader answers
// a four-byte check value, compared with the value the image carries or
// with one computed over the image; images of kinds 1 and 2 answer one
// value for the whole image.
#include <algorithm>

#include "firmware/check_values.hpp"
#include "firmware/container.hpp"
#include "isp/boot_loader.hpp"
#include "link/checksums.hpp"

namespace isp::isp_proto {

namespace {

// Checks over the boot loader link whether the device's flash matches the loaded image, without
// reading the flash contents back. Compare_uP repeats passes of CompareOnce until one ends without
// asking for a restart; a pass walks the blocks, and ReadBlock sends each query and weighs the
// answer against the expected bytes. PartIndex must be set before the call, and HwIdBlock must be
// filled for kind 2 outside verify mode. A false result can also mean a stop, so callers need
// StopFlag to tell it from a difference.
constexpr std::uint32_t kBlock = firmware::kBlockSize;
constexpr int kTriesPerBlock = 5;
// Counts readings of one block in a row, because a differing block is read again before the pass
// moves on.
constexpr int kDifferingReadings = 3;
constexpr std::uint32_t kBlockAnswerMs = 1200;
// Block 127 of devices 6 and 57 holds the unit's random value.
constexpr std::uint32_t kRandomValueBlock = 127;
// The first block that the image of size 0x107A88 reads with "C".
constexpr std::uint32_t kC107A88From = 1984;

}  // namespace

std::array<std::uint8_t, 4> BootLoader::ExpectedWholeAnswer() const {
  std::size_t at = 0;
  if (images_.ImageKind == 1) {
    at = firmware::Kind1CheckOffset(static_cast<std::uint32_t>(images_.ImageLength));
    return {ImageByte(at), ImageByte(at + 1), ImageByte(at + 2), ImageByte(at + 3)};
  }
  // The image stores this value low byte first and the device answers high byte first, hence the
  // reversed order. With PartIndex 2 the value starts at 2 * 128 + 8 = 264, so byte 267 is
  // compared first.
  at = std::size_t{PartIndex} * kBlock + 8;
  return {ImageByte(at + 3), ImageByte(at + 2), ImageByte(at + 1), ImageByte(at)};
}

// Returns the bytes in the order the device sends them. When onlyTwo comes back true, the last two
// are fillers and must not be compared. A block reaching past the image's end is computed with
// zeros there.
std::array<std::uint8_t, 4> BootLoader::ExpectedBlockAnswer(std::uint32_t block,
                                                            bool& onlyTwo) const {
  const KindRef k = Kind();
  const firmware::ImageLayout& layout = k.Layout();
  onlyTwo = false;
  std::array<std::uint8_t, kBlock> data{};
  for (std::size_t i = 0; i < kBlock; ++i) data[i] = ImageByte(std::size_t{block} * kBlock + i);
  switch (layout.check) {
    case firmware::CheckSource::Table: {
      const std::uint32_t length = static_cast<std::uint32_t>(images_.ImageLength);
      const firmware::TableCheckSource src = firmware::TableCheckSourceOf(
          layout, firmware::RecordOffset(0, length).value_or(length), block);
      if (src.tableOffset) {
        const std::size_t at = *src.tableOffset;
        return {ImageByte(at + 3), ImageByte(at + 2), ImageByte(at + 1), ImageByte(at)};
      }
      // A block past the table's room: the value over the image block.
      for (std::size_t i = 0; i < kBlock; ++i)
        data[i] = ImageByte(std::size_t{src.sourceBlock} * kBlock + i);
      // The data now comes from sourceBlock, which need not be the block asked for, so the address
      // must come from the same src.
      const std::uint32_t v = firmware::BlockCheckValue(codes_.readback, src.address, data);
      return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
              static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    }
    case firmware::CheckSource::Rolling: {
      // ReadBlock puts this same ReadTarget address in its query; the two must agree or equal data
      // would give different values.
      const std::uint32_t v =
          firmware::RollingValue(firmware::ReadTarget(layout, block).address, data);
      return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
              static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    }
    case firmware::CheckSource::ChecksumPair:
      break;
  }
  link::Pair p{0x9B, 0x45};
  for (std::uint8_t b : data) p = link::PairStep(p, b);
  onlyTwo = true;
  return {p.c1, p.c2, 0, 0};
}

// Sends one query and judges its answer, without retrying. The route argument serves only the
// whole-image query; a block query takes its route from ReadTarget.
BootLoader::BlockAnswer BootLoader::ReadBlock(std::uint32_t block, bool verifyMode,
                                              std::uint8_t route) {
  const KindRef k = Kind();
  const bool whole = !k.Plain();
  const bool crc32 = InRange(k.device, 166, 168);
  std::uint32_t wait = kBlockAnswerMs;
  if (whole) {
    wait = 3200;
    if (crc32) wait = k.imageKind == 2 ? (PartIndex == 0 ? 3000 : 2000) : 6000;
    ex_.SendCommand(ByteStr("I"), route);
  } else {
    const firmware::ImageLayout& layout = k.Layout();
    // Outside verify mode, the image of size 0x107A88 reads block 1983 with "L" and block 1984
    // with "C".
    const bool c = (k.Raw(0x107A88) && (block >= kC107A88From || verifyMode)) ||
                   (verifyMode && firmware::InGroup(firmware::Group::SelfProgramming, k.device));
    const firmware::BlockTarget target = firmware::ReadTarget(layout, block);
    ByteStr cmd{static_cast<std::uint8_t>(c ? 'C' : 'L')};
    cmd.Append(firmware::AddressField(layout.form, target.address));
    ex_.SendCommand(cmd, target.route);
  }
  ByteStr answer;
  // Progress is full minus the countdown: with a wait of 3200, a countdown 1000 above the floor
  // shows 2200. The min keeps the unsigned subtraction from wrapping.
  const std::uint32_t full = wait + link::Exchange::kAnswerFloorMs;
  ex_.BeginAnswerWait(wait);
  while (answer.size() < 4) {
    ex_.ExpectAnswerBytes(static_cast<std::uint32_t>(4 - answer.size()));
    ex_.PollStep();
    if (whole)
      ShowProgress(static_cast<std::int32_t>(full - std::min(full, ex_.Countdown())),
                   static_cast<std::int32_t>(wait));
    std::uint8_t b;
    while (answer.size() < 4 && ex_.ReadAnswerByte(b)) answer.push_back(b);
    // Tested before the stop and the time-out, so an answer completed in this step still counts.
    if (answer.size() >= 4) break;
    if (Stopped()) return BlockAnswer::Stopped;
    if (ex_.AnswerWaitOver()) return BlockAnswer::Missing;
  }
  // Four bytes under another frame status are not an answer to "I"; they count as missing and cost
  // a try.
  if (whole && crc32 && ex_.Frames().AnswerStatus() != 'I') return BlockAnswer::Missing;
  // The block must still answer, but its value is ignored because it differs from unit to unit.
  if (!whole && !verifyMode && (k.device == 6 || k.device == 57) && block == kRandomValueBlock)
    return BlockAnswer::Same;
  bool onlyTwo = false;
  const std::array<std::uint8_t, 4> expected =
      whole ? ExpectedWholeAnswer() : ExpectedBlockAnswer(block, onlyTwo);
  const std::size_t n = onlyTwo ? 2 : 4;
  return std::equal(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(n),
                    answer.begin())
             ? BlockAnswer::Same
             : BlockAnswer::Differs;
}

// False means a difference, a stop or a block that missed its tries; only the last sets restart.
bool BootLoader::CompareOnce(const std::string& caption, bool verifyMode, std::uint8_t route,
                             bool showResult, bool& restart, std::optional<std::uint32_t>& from) {
  restart = false;
  status_.AddStepLine(caption);
  SetTiming(5);
  if (Stopped()) return false;
  const KindRef k = Kind();
  const bool whole = !k.Plain();
  bool differs = false;
  // A record that differs settles the result at once, and no check value is asked for.
  if (k.imageKind == 2 && !verifyMode) {
    // The part's identification record against the one the device holds.
    const std::size_t at = std::size_t{PartIndex} * kBlock + firmware::kPartRecordOffset;
    differs = images_.WorkImage.Text(at, firmware::kRecordSize) != HwIdBlock;
  }
  if (!differs) {
    const firmware::ImageLayout& layout = k.Layout();
    const std::uint32_t count = whole ? 1 : firmware::BlocksCompared(layout, verifyMode);
    std::uint32_t block = whole ? 0 : from.value_or(firmware::FirstBlockFor(layout, k.device));
    int failures = 0;
    while (block < count && failures < kDifferingReadings) {
      // The range is half open: skipping from 100 to 120 leaves out 100 to 119 and compares 120.
      // The loop condition is tested again because the jump may reach count.
      if (!whole && !verifyMode && layout.compareSkipTo > layout.compareSkipFrom &&
          block >= layout.compareSkipFrom && block < layout.compareSkipTo) {
        block = layout.compareSkipTo;
        continue;
      }
      ShowProgress(static_cast<std::int32_t>(block), static_cast<std::int32_t>(count) - 1);
      BlockAnswer a = BlockAnswer::Missing;
      for (int t = 0; t < kTriesPerBlock; ++t) {
        a = ReadBlock(block, verifyMode, route);
        if (a == BlockAnswer::Stopped || Stopped()) return false;
        if (a != BlockAnswer::Missing) break;
        // Late bytes of the missed answer would otherwise be taken for the next one. The result of
        // SessionSetup is not needed, as the next try shows whether the device answers.
        DrainAnswers();
        SessionSetup();
        if (Stopped()) return false;
      }
      if (a == BlockAnswer::Missing) {
        restart = true;
        from = block;
        return false;
      }
      if (a == BlockAnswer::Same) {
        failures = 0;
        ++block;
        continue;
      }
      ++failures;
      // A later part of these devices answers its whole-part query once.
      if (whole && InRange(k.device, 166, 168) && PartIndex > 0) failures = kDifferingReadings;
    }
    differs = failures >= kDifferingReadings;
  }
  if (showResult) status_.VTstatus(differs ? "new" : "the same", 4, 0);
  return !differs;
}

bool BootLoader::Compare_uP(const std::string& caption, bool verifyMode, std::uint8_t route,
                            bool showResult) {
  std::optional<std::uint32_t> from;
  int atBlock = 0;
  for (int restarts = 1;; ++restarts) {
    bool restart = false;
    // Kept to see whether this pass got further. It is empty on the first pass, so the first miss
    // sets atBlock to 1.
    const std::optional<std::uint32_t> before = from;
    const bool same = CompareOnce(caption, verifyMode, route, showResult, restart, from);
    if (!restart) return same;
    // The blocks already compared stay compared: the next pass goes on at
    // the block that missed its tries.
    atBlock = from == before ? atBlock + 1 : 1;
    // A device that does not answer keeps the comparison restarting until
    // the user stops (or the run's limit is reached); over a port that has
    // gone nothing can answer.
    if (portGone && portGone()) {
      status_.VTstatus("port gone", 4, components::attr::kError);
      ex_.SetStopFlag(true);
      return false;
    }
    // With a limit of 3, the third miss in a row at one block ends the comparison, as does the
    // 48th restart overall.
    if (CompareRestartLimit > 0 && (atBlock >= CompareRestartLimit ||
                                    restarts >= CompareRestartLimit * kCompareRestartsPerLimit)) {
      status_.VTstatus("ERROR", 4, components::attr::kError);
      ex_.SetStopFlag(true);
      return false;
    }
  }
}

}  // namespace isp::isp_proto
