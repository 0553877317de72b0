/*
 * Appends scrambled blocks to a copy of an executable, builds single resource files, and reads
 * appended blocks back with their checksum state and identification. Packing checks the request,
 * the payloads and the number of blocks already present before it creates a file, so a refused
 * request writes nothing. Output is built in a temporary file in the target's directory and
 * renamed over the target as the last step. Reading back asks for blocks by index from 1 until
 * none is found, and needs the seeds the blocks were packed with for the checksums to match.
 */
#include "packer.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "firmware/identify.hpp"
#include "platform/executable.hpp"

namespace isp::pack {

namespace fs = std::filesystem;
namespace fw = isp::firmware;

namespace {

// Reports nothing itself: a failed write only marks the stream, so callers must test it after
// close().
void WriteAll(std::ofstream& out, const std::vector<std::uint8_t>& bytes) {
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A temporary name in the directory of path.
std::string TempBeside(const std::string& path) {
  // Staying in the target's directory keeps the later rename within one file system, and the
  // process id keeps parallel runs apart: "bin/app" in process 42 gives "bin/.app.tmp42".
  fs::path p(path);
  return (p.parent_path() / ("." + p.filename().string() + ".tmp" + std::to_string(::getpid())))
      .string();
}

// Takes over temp: it either becomes path, replacing a file already there, or is removed.
void Commit(const std::string& temp, const std::string& path) {
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    throw PackError("cannot write " + path + ": " + ec.message());
  }
}

// Lowest byte first: 78 56 34 12 gives 0x12345678. The casts come before the shifts because a byte
// of 0x80 or more, promoted to int, would not fit when shifted by 24.
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

fw::ScramblerSeeds SeedsOf(const ProductData& data) {
  // Filled by position, so the order must follow the members of ScramblerSeeds.
  return {data.firmware().keySeed, data.firmware().sumSeed};
}

std::vector<std::uint8_t> ReadWholeFile(const std::string& path) {
  std::error_code ec;
  // Opening a directory as a stream can succeed on Linux and fail only at the first read, so it is
  // ruled out by name here. A missing path passes this test and fails at the open.
  if (fs::is_directory(path, ec)) throw PackError("cannot read " + path + ": a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PackError("cannot read " + path);
  std::vector<std::uint8_t> bytes;
  try {
    // The stream buffer throws on a read error (it does not only set badbit).
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    throw PackError("cannot read " + path);
  }
  if (in.bad()) throw PackError("cannot read " + path);
  return bytes;
}

void WriteFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const std::string temp = TempBeside(path);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw PackError("cannot write " + path);
    WriteAll(out, bytes);
    // Closing flushes the buffer, so a full disk may show only now. The stream has to be tested
    // after this and before the rename.
    out.close();
    if (!out) {
      std::error_code ec;
      fs::remove(temp, ec);
      throw PackError("cannot write " + path);
    }
  }
  Commit(temp, path);
}

void CheckBlock(const BlockInput& b) {
  if (b.kind < 0 || b.kind > 2)
    throw PackError(b.source + ": image kind " + std::to_string(b.kind) +
                    " does not exist (0, 1 or 2)");
  if (b.payload.size() > fw::kMaxPayload)
    throw PackError(b.source + ": payload of " + std::to_string(b.payload.size()) +
                    " bytes is larger than the " + std::to_string(fw::kMaxPayload) +
                    " bytes the loader can hold");
  // The size limit above comes first, so this sum fits 32 bits. The 4 is the checksum that follows
  // the payload: 32768 bytes give 32772, which is 0x8004.
  const auto length = static_cast<std::uint32_t>(b.payload.size() + 4);
  if (b.kind == 0 && !fw::LookupRawKind(length))
    throw PackError(b.source + ": a kind 0 image of " + std::to_string(b.payload.size()) +
                    " bytes (block length " + HexName(length) +
                    ") is no raw kind the loader knows; use a raw-kind size or --kind1/--kind2");
}

int CountBlocks(const std::string& executable) {
  platform::BinaryFile file;
  if (!file.Open(executable)) throw PackError("cannot read " + executable);
  const std::uint64_t start = fw::MarkerScanStart(executable);
  // Block indexes start at 1, so n + 1 asks for the next one and n ends as the last index found.
  int n = 0;
  while (fw::FindBlock(file, start, n + 1)) ++n;
  return n;
}

void PackExecutable(const PackRequest& r, fw::ScramblerSeeds seeds) {
  std::error_code ec;
  if (!fs::is_regular_file(r.input, ec)) throw PackError("cannot read " + r.input + ": not a file");
  // equivalent compares the files themselves, so another spelling of the path or a link to the
  // input is caught too. It needs existing files, hence exists first.
  if (fs::exists(r.output, ec) && fs::equivalent(r.input, r.output, ec) && !r.inPlace)
    throw PackError("the output " + r.output +
                    " is the input executable; give another --out, or --in-place to change it");
  if (r.blocks.empty()) throw PackError("no image to append (--kind0, --kind1 or --kind2 FILE)");
  for (const auto& b : r.blocks) CheckBlock(b);
  const int existing = CountBlocks(r.input);
  // Blocks already in the input use up slots: 18 present and 3 new make 21, which is refused when
  // the limit is 20.
  const int total = existing + static_cast<int>(r.blocks.size());
  if (total > fw::kSlotCount)
    throw PackError("the output would carry " + std::to_string(total) + " images (" +
                    std::to_string(existing) + " already in " + r.input +
                    "); the program loads at most " + std::to_string(fw::kSlotCount));

  // Copy the program, then append the blocks to the copy.
  const std::string temp = TempBeside(r.output);
  fs::copy_file(r.input, temp, fs::copy_options::overwrite_existing, ec);
  if (ec) throw PackError("cannot write " + r.output + ": " + ec.message());
  {
    // Append mode keeps the copied program and puts new blocks after those it already carries, so
    // the old ones keep their indexes.
    std::ofstream out(temp, std::ios::binary | std::ios::app);
    for (const auto& b : r.blocks) {
      if (!out) break;
      WriteAll(out, fw::BuildBlock(b.kind, b.payload, seeds));
    }
    out.close();
    if (!out) {
      fs::remove(temp, ec);
      throw PackError("cannot write " + r.output);
    }
  }
  // Set before the rename, so the output never appears under its final name without the run bit.
  fs::permissions(temp, fs::status(r.input).permissions(), fs::perm_options::replace, ec);
  if (ec) {
    fs::remove(temp, ec);
    throw PackError("cannot set the permissions of " + r.output);
  }
  Commit(temp, r.output);
}

std::vector<std::uint8_t> BuildResourceFile(const std::vector<std::uint8_t>& payload,
                                            fw::ScramblerSeeds seeds) {
  // Added in 64 bits and compared before the cast; otherwise a length of 0x100008004 would be cut
  // to 0x8004 and looked up as that raw kind.
  const auto length = static_cast<std::uint64_t>(payload.size()) + 4;
  if (length > 0xFFFFFFFFull || !fw::LookupRawKind(static_cast<std::uint32_t>(length)))
    throw PackError("a resource of " + std::to_string(payload.size()) +
                    " bytes is no raw kind the loader knows");
  return fw::BuildResource(payload, seeds);
}

std::vector<BlockReport> InspectExecutable(const std::string& executable, const ProductData& data) {
  platform::BinaryFile file;
  if (!file.Open(executable)) throw PackError("cannot read " + executable);
  const std::uint64_t start = fw::MarkerScanStart(executable);
  const fw::LegacyTable legacy{data.firmware().legacyTable, data.firmware().legacyPrototype};
  std::vector<BlockReport> out;
  for (int index = 1;; ++index) {
    auto loc = fw::FindBlock(file, start, index);
    if (!loc) break;
    BlockReport r;
    r.index = index;
    r.kind = loc->kind;
    r.length = loc->length;
    r.payloadOffset = loc->payloadOffset;
    auto raw = loc->kind == 0 ? fw::LookupRawKind(loc->length) : std::nullopt;
    r.rawKind = loc->kind != 0 ? "none" : raw ? HexName(loc->length) : "unknown";
    // The test for 4 must come first, since 3 - 4 would wrap to 4294967295. Together these bounds
    // keep a damaged length from driving the allocations below; a block that fails them is still
    // listed, with readable false.
    if (loc->length >= 4 && loc->length - 4 <= fw::kMaxPayload &&
        loc->payloadOffset + loc->length <= file.Size()) {
      std::vector<std::uint8_t> scrambled(loc->length - 4), plain(loc->length - 4);
      std::uint8_t sum[4];
      // Neither Read names an offset: the payload is taken from where FindBlock left the file, and
      // the checksum directly after it.
      r.readable = file.Read(scrambled.data(), scrambled.size()) && file.Read(sum, 4);
      if (r.readable) {
        // Unscramble fills plain and returns the checksum to compare. Identification runs even on
        // a mismatch, so its fields mean little unless checksumOk is true.
        r.checksumOk = fw::Unscramble(scrambled, plain.data(), SeedsOf(data)) == Le32(sum);
        fw::Identification id;
        if (raw && raw->place == fw::RecordPlace::LegacySearch) {
          id = fw::IdentifyLegacyImage(plain, legacy).id;
        } else if (auto off = fw::RecordOffset(loc->kind, loc->length);
                   off && *off + fw::kRecordSize <= plain.size()) {
          id = fw::IdentifyRecord(std::string_view(
              reinterpret_cast<const char*>(plain.data()) + *off, fw::kRecordSize));
        }
        r.fileId = std::string(id.readable());
        r.idType = id.type();
        r.deviceCode = id.deviceCode;
        r.language = id.language;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace isp::pack
