// pack_verify [--product-data FILE] EXE KIND:PAYLOAD...
// Reads EXE with the loader's marker scan and de-scrambler and checks that
// it carries exactly the given plain payloads, in order and of the given
// kinds, with good checksums; then lets the loader enumerate the set and
// checks that every block loads. Prints what it found; exit status 0 when
// everything matches.
#include <cstdio>
#include <string>
#include <vector>

#include "firmware/container.hpp"
#include "firmware/images.hpp"
#include "packer.hpp"
#include "platform/executable.hpp"
#include "platform/scripted_ui.hpp"

namespace {

// The loader needs a view to report to; this one drops the calls, as the checks read
// FirmwareImages directly.
class NullView : public isp::firmware::FirmwareView {
 public:
  void VersionLineChanged(const std::string&) override {}
  void ShowInfoButton() override {}
};

// Returns the exit status, so main can print and leave in one statement.
int Fail(const std::string& what) {
  std::fprintf(stderr, "pack_verify: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fw = isp::firmware;
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    // The arguments are read by position from here on, so the product-data option has to be taken
    // out first.
    isp::ProductData data = isp::ProductData::Resolve(args);
    if (args.size() < 2) return Fail("usage: pack_verify EXE KIND:PAYLOAD...");
    const std::string exe = args[0];
    isp::platform::BinaryFile file;
    if (!file.Open(exe)) return Fail("cannot open " + exe);
    const std::uint64_t start = fw::MarkerScanStart(exe);
    // args[0] is the executable, so n is both the argument's index and the block's number, which
    // counts from 1.
    for (std::size_t n = 1; n < args.size(); ++n) {
      const std::string& spec = args[n];
      if (spec.size() < 3 || spec[1] != ':') return Fail("bad argument " + spec);
      const int kind = spec[0] - '0';
      const std::vector<std::uint8_t> want = isp::pack::ReadWholeFile(spec.substr(2));
      auto loc = fw::FindBlock(file, start, static_cast<int>(n));
      if (!loc) return Fail("block " + std::to_string(n) + " not found");
      if (loc->kind != kind)
        return Fail("block " + std::to_string(n) + " has kind " + std::to_string(loc->kind));
      // L counts the four checksum bytes too. Equal lengths also let want.size() set the buffer
      // sizes below.
      if (loc->length != want.size() + 4)
        return Fail("block " + std::to_string(n) + " has the wrong length");
      std::vector<std::uint8_t> scrambled(want.size()), plain(want.size());
      std::uint8_t sum[4];
      // FindBlock leaves the file at the first scrambled byte, so these reads must follow it with
      // nothing moving the file in between; the checksum comes right after the payload.
      if (!file.Read(scrambled.data(), scrambled.size()) || !file.Read(sum, 4))
        return Fail("block " + std::to_string(n) + " is cut short");
      // Low byte first. The top byte is widened before the shift because 0x80 or more shifted by
      // 24 does not fit a signed int.
      const std::uint32_t stored =
          sum[0] | (sum[1] << 8) | (sum[2] << 16) | (static_cast<std::uint32_t>(sum[3]) << 24);
      // This call also fills plain, so it has to come before the comparison with want.
      if (fw::Unscramble(scrambled, plain.data(), isp::pack::SeedsOf(data)) != stored)
        return Fail("block " + std::to_string(n) + ": checksum mismatch");
      if (plain != want) return Fail("block " + std::to_string(n) + ": payload differs");
      std::printf("block %zu: kind %d, L %u, payload and checksum ok\n", n, kind, loc->length);
    }
    // args.size() is one past the last expected number: with two payloads it is 3, and a third
    // block must not exist.
    if (fw::FindBlock(file, start, static_cast<int>(args.size())))
      return Fail("more blocks than expected");

    // The second pass goes through the loader's own reading, which has to accept the blocks as
    // images and not just as bytes.
    isp::platform::ScriptedUiPort ui;
    NullView view;
    isp::platform::ResourceStore resources;
    fw::FirmwareImages images(data, ui, view, resources, {exe, start, ""});
    images.ReadFiles();
    if (images.LoadError)
      return Fail("the loader reports " + std::string(fw::FirmwareImages::kReadError));
    if (images.SetList.size() != args.size() - 1)
      return Fail("the loader enumerated " + std::to_string(images.SetList.size()) + " images");
    for (const auto& line : images.SetList) std::printf("loader: %s\n", line.c_str());
    return 0;
  } catch (const std::exception& e) {
    // Exceptions end in the same message form and status 1 as a failed check.
    return Fail(e.what());
  }
}
