// Small builders for firmware test fixtures: identification records and
// "executables" with appended blocks.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/product_data.hpp"
#include "firmware/container.hpp"
#include "firmware/images.hpp"
#include "platform/resources.hpp"
#include "platform/scripted_ui.hpp"

namespace isp::firmware::test {

// A format-3 record: code, "d.dd", date, 32-character description.
inline std::string Format3(std::uint8_t code, const std::string& version, const std::string& date,
                           std::string desc) {
  desc.resize(32, ' ');
  std::string r(64, '\0');
  r[0] = 3;
  r[1] = static_cast<char>(code);
  r.replace(2, 4, version);
  r[6] = ' ';
  r.replace(7, 10, date);
  r[17] = ' ';
  r.replace(18, 32, desc);
  std::uint8_t sum = 0;
  for (int i = 1; i <= 17; ++i)
    sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(r[i]));
  r[50] = static_cast<char>(sum);
  return r;
}

// A format-5 record with a 16-bit device code and a language index.
inline std::string Format5(std::uint16_t code, std::uint8_t language, const std::string& version,
                           const std::string& date, std::string desc) {
  desc.resize(32, ' ');
  std::string r(64, '\0');
  r[0] = 5;
  r[1] = static_cast<char>(language);
  r[2] = static_cast<char>(code >> 8);
  r[3] = static_cast<char>(code & 0xFF);
  r.replace(4, 4, version);
  r[8] = ' ';
  r.replace(9, 10, date);
  r[19] = ' ';
  r.replace(20, 32, desc);
  std::uint8_t sum = 0;
  for (int i = 0; i <= 19; ++i)
    sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(r[i]));
  r[52] = static_cast<char>(sum);
  return r;
}

// A payload of `size` bytes (a simple pattern) with `record` at `offset`.
inline std::vector<std::uint8_t> Payload(std::size_t size, const std::string& record,
                                         std::size_t offset) {
  std::vector<std::uint8_t> p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 3);
  for (std::size_t i = 0; i < record.size() && offset + i < size; ++i)
    p[offset + i] = static_cast<std::uint8_t>(record[i]);
  return p;
}

// A kind-0 image of raw kind 0x7004 (record at offset 0) for a code.
inline std::vector<std::uint8_t> Image7004(std::uint8_t code, const std::string& version = "1.00") {
  return Payload(0x7000, Format3(code, version, "2024-01-15", "TEST IMAGE"), 0);
}

inline ScramblerSeeds Seeds() {
  static const ProductData pd = ProductData::Embedded();
  return {pd.firmware().keySeed, pd.firmware().sumSeed};
}

// Writes a file: `head` filler bytes, then the given blocks.
inline void WriteExe(const std::string& path, const std::vector<std::vector<std::uint8_t>>& blocks,
                     std::size_t head = 100) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> filler(head, 'x');
  out.write(filler.data(), static_cast<std::streamsize>(filler.size()));
  for (const auto& b : blocks)
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace isp::firmware::test

namespace isp::firmware::test {
// A temporary file name of the running test's own (tests run in parallel).
inline std::string TempPath(const std::string& stem) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
  return ::testing::TempDir() + "/" + stem + "_" + name + ".bin";
}
}  // namespace isp::firmware::test

namespace isp::firmware::test {
// A view of the firmware set that shows nothing.
class NoView : public FirmwareView {
 public:
  void VersionLineChanged(const std::string&) override {}
  void ShowInfoButton() override {}
};

// An embedded set read from a temporary "executable" of the given blocks.
class SetFixture : public ::testing::Test {
 protected:
  FirmwareImages& Start(const std::vector<std::vector<std::uint8_t>>& blocks,
                        const std::string& param1 = "") {
    WriteExe(exe, blocks);
    fw = std::make_unique<FirmwareImages>(pd, ui, view, resources, FirmwareConfig{exe, 0, param1});
    fw->ReadFiles();
    return *fw;
  }
  ProductData pd = ProductData::Embedded();
  platform::ScriptedUiPort ui;
  NoView view;
  platform::ResourceStore resources;
  std::string exe = TempPath("set");
  std::unique_ptr<FirmwareImages> fw;
};
}  // namespace isp::firmware::test
