// The simulator's device table against the tool's, row by row. The two are
// written apart on purpose, so that a wrong row on either side shows here
// instead of being reproduced by the simulator. Every difference is printed;
// the test fails on any that is not in the short list of known tool faults
// below (each waits for its fix in the tool and leaves this list with it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/product_data.hpp"
#include "devsim/device_data.hpp"
#include "devsim/device_table.hpp"
#include "firmware/check_values.hpp"
#include "firmware/image_layout.hpp"
#include "isp/entry_table.hpp"
#include "link/device_sets.hpp"

namespace isp {
namespace {

using devsim::EntryFactsOf;
using devsim::EntryKind;

// Known faults of the tool's tables, as "code field" (or "kind field"),
// each with what the devices do.
const std::set<std::string> kKnownToolFaults = {
    // Code 51 runs one of two firmware sets, one listening at 19200, the
    // other at 57600; the tool's row knows only 19200 (it never tries 57600).
    "51 listen",
};

// The tool's method names where they differ from the simulator's.
std::string ToolMethodName(isp_proto::EntryMethod m) {
  using M = isp_proto::EntryMethod;
  // Rows pair an enumerator with the text that EntryRowsAgree compares with EntryKindName, so the
  // spelling has to match the simulator's exactly; PassPhrase, for example, must come out as
  // "Phrase".
  static const std::pair<M, const char*> kNames[] = {
      {M::None, "None"},
      {M::OpenOnly, "OpenOnly"},
      {M::PassPhrase, "Phrase"},
      {M::TwoPhrases, "TwoPhrases"},
      {M::RandomPhrase, "RandomPhrase"},
      {M::SpeedSearch, "SpeedSearch"},
      {M::Challenge, "Challenge"},
      {M::FixedNoWake, "FixedNoWake"},
      {M::ModemReset, "ModemReset"},
      {M::ThreeTries, "ThreeTries"},
      {M::ViaSendCommand, "ViaSendCommand"},
      {M::ByteByByte, "ByteByByte"},
      {M::PassOrKey, "PassOrKey"},
      {M::Service, "Service"},
      {M::MultiAttempt, "MultiAttempt"},
      {M::Module, "Module"},
      {M::ModuleSpeedByte, "ModuleSpeedByte"},
      {M::AddressScan, "AddressScan"},
      {M::KeyAgreement, "KeyAgreement"},
      {M::SealedEntry, "SealedEntry"},
      {M::Combined, "Combined"},
      {M::HexText, "HexText"},
      {M::FixedCommand, "FixedCommand"},
      {M::FixedReappear, "FixedReappear"},
      {M::FixedThenFf, "FixedThenFf"},
      {M::AlternatingSpeeds, "AlternatingSpeeds"},
      {M::PanelRoute, "PanelRoute"},
      {M::Usb, "Usb"},
      {M::QueryReset, "QueryReset"},
      {M::Query, "Query"},
  };
  for (const auto& [k, n] : kNames)
    if (k == m) return n;
  // A method without a row above ends here, and "?" then shows up as a method difference for its
  // codes unless the simulator prints the same text.
  return "?";
}

// Every code of the catalog's range, and code 199 on RS-232.
std::vector<std::uint16_t> Codes() {
  std::vector<std::uint16_t> v;
  for (std::uint16_t c = 1; c <= 305; ++c) v.push_back(c);
  v.push_back(devsim::kCode199OnRs232);
  return v;
}

// Gathers the mismatches of one test so that a wrong row doesn't hide the ones after it. Each key
// is looked up in kKnownToolFaults as a whole string, so callers must build it exactly as listed
// there: number, one space, field, as in "51 listen".
class Differences {
 public:
  // The two sides may have different types as long as they compare with == and can be streamed.
  // Callers turn enums into names or integers first for that reason.
  template <typename A, typename B>
  void Check(const std::string& key, const A& tool, const B& sim) {
    if (tool == sim) return;
    std::ostringstream line;
    line << key << ": tool " << tool << ", simulator " << sim;
    (kKnownToolFaults.count(key) ? known_ : unknown_).push_back(line.str());
  }
  // For differences that the caller has found itself and that are not a plain pair of values;
  // nothing is compared here, so each call adds a line.
  void Note(const std::string& key, const std::string& text) {
    (kKnownToolFaults.count(key) ? known_ : unknown_).push_back(key + ": " + text);
  }
  // Prints every difference; fails on the ones not known.
  void Report(const char* what) {
    for (const std::string& s : known_) std::cout << what << " (known tool fault) " << s << "\n";
    for (const std::string& s : unknown_) std::cout << what << " DIFFERS " << s << "\n";
    // The single expectation per table comes after all lines are printed, so a failing run still
    // shows the full list and its count.
    EXPECT_TRUE(unknown_.empty()) << unknown_.size() << " differences in the " << what << " table";
  }

 private:
  std::vector<std::string> known_, unknown_;
};

// Turns the list into text so that one comparison covers speeds, parity, order and length: 19200
// even followed by 9600 without gives "19200E 9600N ".
std::string Attempts(const std::vector<devsim::LineAttempt>& a) {
  std::string s;
  for (const auto& x : a) s += std::to_string(x.baud) + (x.evenParity ? "E " : "N ");
  return s;
}

TEST(DeviceTable, EntryRowsAgree) {
  Differences d;
  for (std::uint16_t code : Codes()) {
    const isp_proto::EntryRow& t = isp_proto::EntryRowFor(code);
    const devsim::EntryFacts s = EntryFactsOf(code);
    const std::string c = std::to_string(code) + " ";
    d.Check(c + "method", ToolMethodName(t.method), std::string(devsim::EntryKindName(s.method)));
    d.Check(c + "family", std::string(t.family), s.family);
    // Method and family are already compared at this point. For these three methods nothing else
    // in the row is, and the listen speeds are left out too.
    if (t.method == isp_proto::EntryMethod::Combined || t.method == isp_proto::EntryMethod::Usb ||
        t.method == isp_proto::EntryMethod::None)
      continue;  // the combined family's speeds live in the tool's dialogue, not its row
    d.Check(c + "entry", t.entrySpeed, s.entry);
    d.Check(c + "boot", t.bootSpeed, s.boot);
    // A restart speed of 0 in the tool's row means the boot speed stays in use, so a row with boot
    // 57600 and restart 0 is compared as 57600.
    d.Check(c + "restart", t.restartSpeed != 0 ? t.restartSpeed : t.bootSpeed, s.restart);
    std::vector<devsim::LineAttempt> ta;
    // The tool's parity letter becomes the simulator's flag, so both lists go through the same
    // formatter; any letter other than 'E' prints as N.
    for (const auto& a : t.attempts) ta.push_back({a.speed, a.parity == 'E'});
    d.Check(c + "attempts", Attempts(ta), Attempts(s.attempts));
    // Speeds the device may listen at that the tool never tries.
    for (std::uint32_t speed : s.listenSpeeds) {
      // A speed counts as tried if the row names it as entry, boot or attempt speed. The three
      // methods at the end pass for every speed, whatever the row holds. For code 51 the row
      // covers 19200 but not 57600, which gives the known "51 listen" line.
      const bool tried = speed == t.entrySpeed || speed == t.bootSpeed ||
                         std::any_of(t.attempts.begin(), t.attempts.end(),
                                     [&](const auto& a) { return a.speed == speed; }) ||
                         t.method == isp_proto::EntryMethod::SpeedSearch ||
                         t.method == isp_proto::EntryMethod::Module ||
                         t.method == isp_proto::EntryMethod::ModuleSpeedByte;
      if (!tried) d.Note(c + "listen", "the device may listen at " + std::to_string(speed));
    }
  }
  d.Report("entry");
}

TEST(DeviceTable, FramesAndSetsAgree) {
  Differences d;
  const isp_proto::EntryCodes codes = isp_proto::EntryCodes::Load(ProductData::Embedded());
  for (std::uint16_t code : Codes()) {
    const std::string c = std::to_string(code) + " ";
    // The frame kinds are compared by printed name, so both name functions have to spell a kind
    // the same way.
    d.Check(c + "commands", std::string(link::FrameKindName(link::SendKind(code))),
            std::string(devsim::FrameFamilyName(devsim::CommandFrames(code))));
    d.Check(c + "answers", std::string(link::FrameKindName(link::ReceiveKind(code))),
            std::string(devsim::FrameFamilyName(devsim::AnswerFrames(code))));
    // Codes() yields 1 to 305 and the extra value for 199 on RS-232, so only that last one can
    // stop here, after its frame kinds were compared.
    if (code > 305) continue;
    d.Check(c + "usb", link::UsbDevice(code, 0), devsim::OnUsb(code));
    d.Check(c + "chunked", link::UsbChunked(code, 0), devsim::UsbChunkedReports(code));
    d.Check(c + "noscramble", link::NoScramble(code, 0), devsim::NeverScrambles(code));
    d.Check(c + "crc32", link::Crc32Family(code), devsim::IsCrc32Panel(code));
    d.Check(c + "block24", firmware::StartsLate(code), devsim::StartsAtBlock24(code));
    // The ready kinds 0, 1 and 2 get separate keys, "ready0" to "ready2", so a difference tells
    // which text is affected.
    for (std::uint8_t kind = 0; kind <= 2; ++kind)
      d.Check(c + "ready" + std::to_string(kind), codes.ReadyVariant(kind, link::Crc32Family(code)),
              devsim::ReadyTextVariant(kind, code));
  }
  d.Report("frames and sets");
}

// Only the digits become uppercase, as the prefix is written as plain text: 0x1ab gives "0x1AB".
// Keys of the raw kind test start with this form.
std::string Hex(std::uint32_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << std::uppercase << v;
  return s.str();
}

TEST(DeviceTable, RawKindsAgree) {
  Differences d;
  const auto tool = firmware::ImageLayouts();
  const auto sim = devsim::AllKinds();
  // The loop below walks the tool's rows only, so a row that just the simulator has can be noticed
  // only through this count.
  EXPECT_EQ(tool.size(), sim.size());
  for (const firmware::ImageLayout& t : tool) {
    const devsim::KindFacts& s = devsim::KindOf(t.rawKind);
    const std::string k = Hex(t.rawKind) + " ";
    // The row handed back may belong to another kind, which its own rawKind reveals. Comparing its
    // fields would only add misleading differences, so the kind is noted once and skipped.
    if (s.rawKind != t.rawKind) {
      d.Note(k + "row", "the simulator has no row of its own");
      continue;
    }
    d.Check(k + "compare", t.compareBlocks, s.compareBlocks);
    d.Check(k + "verify", t.verifyBlocks, s.verifyBlocks);
    d.Check(k + "first", t.firstBlock, s.firstBlock);
    d.Check(k + "end", t.endBlock, s.endBlock);
    d.Check(k + "blankstep", t.blankStep, s.blankStep);
    // Enums are compared by their numeric value, here and for check and mcu, so the enumerators
    // must keep matching numbers on both sides.
    d.Check(k + "form", static_cast<int>(t.form), static_cast<int>(s.form));
    d.Check(k + "check", static_cast<int>(t.check), static_cast<int>(s.check));
    // The offset is compared only where the tool takes its check values from a table.
    if (t.check == firmware::CheckSource::Table) d.Check(k + "table", t.tableOffset, s.tableOffset);
    d.Check(k + "erase", t.eraseWaitMs, s.eraseWaitMs);
    d.Check(k + "mcu", static_cast<int>(t.mcu), static_cast<int>(s.mcu));
    // Where every block is read and written.
    for (std::uint32_t b = 0; b < std::max(t.endBlock, t.verifyBlocks); ++b) {
      const firmware::BlockTarget tr = firmware::ReadTarget(t, b);
      const devsim::FlashPlace sr = devsim::ReadPlace(s, b);
      const firmware::BlockTarget tw = firmware::WriteTarget(t, b);
      const devsim::FlashPlace sw = devsim::WritePlace(s, b);
      if (tr.route != sr.route || tr.address != sr.address) {
        d.Note(k + "read", "block " + std::to_string(b) + " differs");
        // One line per kind is enough, since a wrong rule usually shifts many blocks. Stopping
        // here also leaves the write places from this block on unchecked until the read places
        // agree.
        break;
      }
      if (tw.route != sw.route || tw.address != sw.address) {
        d.Note(k + "write", "block " + std::to_string(b) + " differs");
        break;
      }
    }
  }
  d.Report("raw kind");
}

TEST(DeviceTable, CheckValuesAgree) {
  const ProductData pd = ProductData::Embedded();
  const firmware::ReadbackParams tool = firmware::ReadbackParams::Load(pd);
  const devsim::DeviceAccessCodes codes = devsim::DeviceAccessCodes::Load(pd);
  // The fixed seed gives the same blocks and addresses on every run, so a failure can be repeated.
  std::mt19937 rng(17);
  firmware::ImageCheck toolImage(tool);
  devsim::WholeImageValue simImage(codes.readback);
  for (int n = 0; n < 64; ++n) {
    std::vector<std::uint8_t> block(128);
    for (auto& b : block) b = static_cast<std::uint8_t>(rng());
    // Keeps 24 bits and clears the low seven, which puts the address on a 128-byte boundary to
    // match the block size: 0x123456FF becomes 0x345680.
    const std::uint32_t address = static_cast<std::uint32_t>(rng()) & 0xFFFF80u;
    EXPECT_EQ(firmware::BlockCheckValue(tool, address, block),
              devsim::BlockValue(codes.readback, address, block));
    EXPECT_EQ(firmware::RollingValue(address, block), devsim::RollingBlockValue(address, block));
    // Both running values take the same blocks in the same order and are compared once, after all
    // 64.
    toolImage.Add(address, block);
    simImage.Add(address, block);
  }
  EXPECT_EQ(toolImage.value(), simImage.value());
}

}  // namespace
}  // namespace isp
