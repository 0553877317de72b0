// isp-pack: appends firmware images to a copy of one of the programs, builds
// demo payloads and "Data" resources, and lists what an executable carries.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/product_data.hpp"
#include "common/text.hpp"
#include "demo.hpp"
#include "firmware/identify.hpp"
#include "packer.hpp"

namespace {

using isp::pack::PackError;

// The limits quoted in this text, 10420420 bytes and 20 images, are typed by hand, while
// CheckBlock and PackExecutable test kMaxPayload and kSlotCount, so a change to either constant
// has to be repeated here. main prints the text for --help; error messages only point to it.
constexpr const char* kUsage =
    "usage: isp-pack [--product-data FILE] --exe IN --out OUT [--in-place] IMAGE...\n"
    "       isp-pack [--product-data FILE] demo --device CODE (--raw-kind L | --kind 1 --length N\n"
    "                | --kind 2 --length N [--parts P]) [--format F] [--version V] [--date D]\n"
    "                [--desc TEXT] [--language N] [--seed N] --out FILE\n"
    "       isp-pack [--product-data FILE] resource --in PAYLOAD --out FILE\n"
    "       isp-pack [--product-data FILE] list EXE\n"
    "       isp-pack --help | --version\n"
    "\n"
    "Packing: copies the executable IN to OUT and appends one container block per IMAGE, in\n"
    "the order given (scrambled with the product data's container seeds, with its checksum).\n"
    "OUT keeps IN's permission bits (it stays executable). Refused, with nothing written:\n"
    "a kind 0 payload whose size + 4 is no raw kind, a payload over 10420420 bytes, more than\n"
    "20 images in OUT (blocks already appended to IN count), OUT being IN without --in-place.\n"
    "  --exe IN             the program executable to copy\n"
    "  --out OUT            the file to write\n"
    "  --in-place           allow OUT to be IN (IN is then replaced)\n"
    "  --kind0 FILE         a plain image (raw kind by its size, for example 32768 bytes)\n"
    "  --kind1 FILE         an image with its identification record in its last 64 bytes\n"
    "  --kind2 FILE         a multi-part image (record at offset 64)\n"
    "\n"
    "demo: writes a deterministic demo payload (plain, not scrambled) to FILE: pseudo-random\n"
    "code bytes from the seed, the identification record where the loader looks for it and the\n"
    "check values the read-back comparison expects (check-value table of the sized kinds; the\n"
    "whole-image value of kinds 1 and 2).\n"
    "  --device CODE        device code of the record (formats 3, 4: 1..255; 5, 6: 1..65535)\n"
    "  --raw-kind L         a plain image of raw kind L (the block length, e.g. 0x8004)\n"
    "  --kind 1|2           an image of kind 1 or 2 instead\n"
    "  --length N           kind 1: bytes of code; kind 2: bytes of code per part\n"
    "                       (a multiple of 128)\n"
    "  --parts P            kind 2: number of parts, 1..16 (default 2)\n"
    "  --format F           identification record format 1..6 (default 3)\n"
    "  --version V          d.dd (format 6 also d.dd.bbb; default 1.00)\n"
    "  --date D             yyyy-mm-dd (default 2024-01-01)\n"
    "  --desc TEXT          description, at most 32 characters (default \"Demo firmware\")\n"
    "  --language N         language index 0..24, 255 or a name such as ENGLISH (formats 4..6;\n"
    "                       format 3 takes its language from the description text)\n"
    "  --seed N             seed of the code bytes (default 1)\n"
    "\n"
    "resource: writes the \"Data\" resource of a plain payload (scrambled payload and checksum,\n"
    "no marker or length); the payload's size + 4 must be a raw kind.\n"
    "\n"
    "list: prints every block appended to EXE: kind, length, checksum, identification.\n"
    "\n"
    "Numbers may be decimal or 0x-hexadecimal. --product-data FILE (or ISP_PRODUCT_DATA) replaces\n"
    "the built-in product data (container seeds, read-back parameters). Exit status: 0 done,\n"
    "1 refused (the message says why), 2 bad usage.\n";

// Marks a command line that can't be carried out as typed, which main turns into exit status 2,
// while PackError gives status 1. Choosing the exception type is therefore choosing the status
// that calling scripts see.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Takes decimal or 0x-hexadecimal; a leading zero doesn't mean octal, so "010" is 10. The bound
// max is itself 32 bits wide, so a value that has passed it survives the final cast; without that
// test 0x100000001 would come back as 1.
std::uint32_t ParseNumber(const std::string& opt, const std::string& text, std::uint32_t max) {
  std::size_t pos = 0;
  unsigned long long v = 0;
  try {
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // std::stoull would accept a sign and wrap a negative value round to a huge one, so signs are
    // turned away first. The throw lands in the handler below, which gives empty text, signs,
    // letters and numbers too big for 64 bits the same message.
    if (text.empty() || text[0] == '-' || text[0] == '+') throw std::invalid_argument("sign");
    v = std::stoull(text, &pos, hex ? 16 : 10);
  } catch (const std::exception&) {
    throw UsageError(opt + ": \"" + text + "\" is not a number");
  }
  // stoull stops quietly at the first character it can't use, so pos shows whether the whole text
  // was read: "12k" stops at 2 of 3 characters. A bare "0x" is too short to count as hexadecimal,
  // reads as decimal 0 with pos 1, and is refused here too.
  if (pos != text.size()) throw UsageError(opt + ": \"" + text + "\" is not a number");
  if (v > max) throw UsageError(opt + ": " + text + " is larger than " + std::to_string(max));
  return static_cast<std::uint32_t>(v);
}

std::uint8_t ParseLanguage(const std::string& text) {
  const std::string upper = isp::UpperStr(text);
  // Names are tried first, counting up from 0 until LanguageName returns an empty one, so a name
  // placed after a gap would not be found. Text that matches no name is read as a number, up to
  // 255.
  for (unsigned i = 0; !isp::firmware::LanguageName(static_cast<std::uint8_t>(i)).empty(); ++i)
    if (upper == isp::firmware::LanguageName(static_cast<std::uint8_t>(i)))
      return static_cast<std::uint8_t>(i);
  return static_cast<std::uint8_t>(ParseNumber("--language", text, 255));
}

// Walks the options of one command.
class Args {
 public:
  explicit Args(std::vector<std::string> a) : a_(std::move(a)) {}
  bool Done() const { return i_ >= a_.size(); }
  // Does no bounds check: the caller must have seen Done() return false, as the option loops and
  // Value do.
  std::string Next() { return a_[i_++]; }
  // Takes the following word whatever it looks like, so "--out --seed" makes --seed the file name.
  std::string Value(const std::string& opt) {
    if (Done()) throw UsageError(opt + " needs a value");
    return Next();
  }

 private:
  std::vector<std::string> a_;
  std::size_t i_ = 0;
};

int Pack(Args args, const isp::ProductData& data) {
  isp::pack::PackRequest r;
  while (!args.Done()) {
    std::string opt = args.Next();
    if (opt == "--exe")
      r.input = args.Value(opt);
    else if (opt == "--out")
      r.output = args.Value(opt);
    else if (opt == "--in-place")
      r.inPlace = true;
    else if (opt == "--kind0" || opt == "--kind1" || opt == "--kind2") {
      std::string file = args.Value(opt);
      // The last character of the option is the kind: '1' - '0' gives 1 for --kind1. The file is
      // read at once, so an unreadable one ends the run with status 1 even if --exe is missing as
      // well. Blocks keep their command-line order, which becomes their order in the output.
      r.blocks.push_back({opt.back() - '0', isp::pack::ReadWholeFile(file), file});
    } else {
      throw UsageError("unknown option " + opt);
    }
  }
  if (r.input.empty() || r.output.empty()) throw UsageError("--exe and --out are needed");
  isp::pack::PackExecutable(r, isp::pack::SeedsOf(data));
  return 0;
}

int Demo(Args args, const isp::ProductData& data) {
  isp::pack::DemoSpec s;
  s.record.description = "Demo firmware";
  std::string out;
  // Optional, because 0 can be typed: "--device 0" passes the presence check below and is refused
  // by value when a record with a device code is built, while leaving --device out is a usage
  // error.
  std::optional<std::uint32_t> device, rawKind, kind;
  bool languageGiven = false;
  while (!args.Done()) {
    std::string opt = args.Next();
    if (opt == "--device")
      device = ParseNumber(opt, args.Value(opt), 65535);
    else if (opt == "--raw-kind")
      rawKind = ParseNumber(opt, args.Value(opt), 0xFFFFFFFF);
    else if (opt == "--kind")
      kind = ParseNumber(opt, args.Value(opt), 2);
    else if (opt == "--length")
      s.codeLength = ParseNumber(opt, args.Value(opt), isp::firmware::kMaxPayload);
    else if (opt == "--parts")
      s.parts = ParseNumber(opt, args.Value(opt), 255);
    else if (opt == "--format")
      s.format = static_cast<int>(ParseNumber(opt, args.Value(opt), 255));
    else if (opt == "--version")
      s.record.version = args.Value(opt);
    else if (opt == "--date")
      s.record.date = args.Value(opt);
    else if (opt == "--desc")
      s.record.description = args.Value(opt);
    else if (opt == "--language") {
      s.record.language = ParseLanguage(args.Value(opt));
      languageGiven = true;
    } else if (opt == "--seed")
      s.seed = ParseNumber(opt, args.Value(opt), 0xFFFFFFFF);
    else if (opt == "--out")
      out = args.Value(opt);
    else
      throw UsageError("unknown option " + opt);
  }
  if (out.empty()) throw UsageError("--out is needed");
  if (rawKind && kind && *kind != 0) throw UsageError("--raw-kind is for plain images (kind 0)");
  // A plain image needs --raw-kind; --kind 0 alone doesn't say which size. After this test kind
  // holds 1 or 2 whenever rawKind is empty, which the read of *kind below depends on.
  if (!rawKind && (!kind || *kind == 0))
    throw UsageError("give --raw-kind L, or --kind 1 or 2 with --length");
  s.kind = rawKind ? 0 : static_cast<int>(*kind);
  if (rawKind) s.rawKind = *rawKind;
  // A codeLength of 0 stands for "not given", so "--length 0" is reported as missing for kinds 1
  // and 2.
  if (s.kind == 0 && s.codeLength != 0)
    throw UsageError("--length is for kinds 1 and 2; a raw kind has its own size");
  if (s.kind != 0 && s.codeLength == 0)
    throw UsageError("--length is needed for kind " + std::to_string(s.kind));
  if (isp::pack::FormatHasDevice(s.format) && !device)
    throw UsageError("--device is needed for record format " + std::to_string(s.format));
  // ParseNumber capped the code at 65535, so the cast keeps its value. The tighter limit of 255
  // for formats 3 and 4 is applied by Code8 when the record is built.
  if (device) s.record.deviceCode = static_cast<std::uint16_t>(*device);
  // A flag is needed because the language field can't show whether the user set it. Without this
  // refusal the option would be dropped silently, as the builders of formats 1 to 3 don't read
  // that field.
  if (languageGiven && !isp::pack::FormatHasLanguage(s.format))
    throw PackError(
        "record format " + std::to_string(s.format) +
        " has no language byte (format 3 takes the language from the description: name it there)");

  auto image = isp::pack::BuildDemoImage(s, isp::firmware::ReadbackParams::Load(data));
  // Notes go to stderr before the file is written, so they appear even if the write then fails.
  for (const auto& n : image.notes) std::fprintf(stderr, "isp-pack: note: %s\n", n.c_str());
  isp::pack::WriteFileAtomically(out, image.payload);
  return 0;
}

int Resource(Args args, const isp::ProductData& data) {
  std::string in, out;
  while (!args.Done()) {
    std::string opt = args.Next();
    if (opt == "--in")
      in = args.Value(opt);
    else if (opt == "--out")
      out = args.Value(opt);
    else
      throw UsageError("unknown option " + opt);
  }
  if (in.empty() || out.empty()) throw UsageError("--in and --out are needed");
  // Both arguments are worked out before WriteFileAtomically starts, so a payload that is no raw
  // kind throws with the output untouched, and --in and --out may name the same file.
  isp::pack::WriteFileAtomically(
      out, isp::pack::BuildResourceFile(isp::pack::ReadWholeFile(in), isp::pack::SeedsOf(data)));
  return 0;
}

std::string Printable(const std::string& s) {
  std::string out;
  // The text comes from bytes in the file, so control characters must not reach the terminal: 0x1B
  // becomes '?'. The unsigned cast keeps bytes from 0x80 up, which a signed char would turn
  // negative and so replace.
  for (char c : s) out += (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) ? c : '?';
  return out;
}

int List(Args args, const isp::ProductData& data) {
  if (args.Done()) throw UsageError("list needs the executable");
  std::string exe = args.Next();
  if (!args.Done()) throw UsageError("list takes one executable");
  auto blocks = isp::pack::InspectExecutable(exe, data);
  if (blocks.empty()) std::printf("no images appended\n");
  // One truncated or mismatching block makes the exit status 1, but the loop still prints the
  // blocks after it. With no blocks at all this stays true and the status is 0.
  bool allGood = true;
  for (const auto& b : blocks) {
    std::printf("%2d: kind %d, L %u, raw kind %s, ", b.index, b.kind, b.length, b.rawKind.c_str());
    // readable has to be asked first: a truncated block also has checksumOk false, because its
    // checksum was never compared.
    if (!b.readable)
      std::printf("truncated\n");
    else if (!b.checksumOk)
      std::printf("checksum mismatch\n");
    else {
      // The name is copied into a std::string below for the terminating null that %s needs; that
      // temporary lives until printf returns.
      auto lang = isp::firmware::LanguageName(b.language);
      std::printf("checksum ok, type %d, device %u, language %s, \"%s\"\n", b.idType, b.deviceCode,
                  lang.empty() ? "unknown" : std::string(lang).c_str(),
                  Printable(b.fileId).c_str());
    }
    allGood = allGood && b.readable && b.checksumOk;
  }
  return allGood ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Help wins wherever it stands on the line, and comes before the product data is resolved, so it
  // works even when that data can't be loaded.
  for (const auto& a : args)
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  // Alone, --version is the program's version (after demo it is the
  // record's).
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("isp-pack %s\n", ISP_VERSION);
    return 0;
  }
  try {
    // Has to run before the command lookup: args[0] is taken as the command next, and the command
    // loops refuse options they don't know, so a leading --product-data and its file must be gone
    // from args by then.
    isp::ProductData data = isp::ProductData::Resolve(args);
    std::string command = args.empty() ? std::string() : args[0];
    // Drops the command word. begin() + 1 needs a non-empty args, which holds because rest is
    // called only after command has matched a name.
    auto rest = [&] { return Args(std::vector<std::string>(args.begin() + 1, args.end())); };
    if (command == "demo") return Demo(rest(), data);
    if (command == "resource") return Resource(rest(), data);
    if (command == "list") return List(rest(), data);
    if (args.empty()) throw UsageError("nothing to do");
    // Packing has no command word, so a line that matched none of the names goes to Pack whole; a
    // mistyped "lst" comes back as an unknown option.
    return Pack(Args(args), data);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "isp-pack: %s (see isp-pack --help)\n", e.what());
    return 2;
  } catch (const isp::ProductDataError& e) {
    std::fprintf(stderr, "isp-pack: %s\n", e.what());
    return 2;
  } catch (const PackError& e) {
    std::fprintf(stderr, "isp-pack: %s\n", e.what());
    return 1;
  }
}
