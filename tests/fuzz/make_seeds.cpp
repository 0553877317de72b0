// Writes the seed corpora of the fuzz targets: small, well-formed inputs of
// each parser (a few bytes away from the interesting faults).
//   isp_fuzz_seeds DIR    (DIR is tests/fuzz/corpus)
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "common/product_data.hpp"
#include "devsim/answer_frames.hpp"
#include "firmware/container.hpp"
#include "fuzz_link_data.hpp"
#include "link/checksums.hpp"
#include "link/link_crypto.hpp"

using namespace isp;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Builds test inputs as byte vectors and writes each one to root/target/name. main sets root from
// its argument before any generator runs, because Write reads it. Record builders feed Payload,
// payloads go through BuildBlock, and Cat joins the pieces with the selector bytes that a target
// expects in front. The remaining generators do the same for link frames, sealed messages,
// parameter lists and USB reports, so each seed's layout follows from the order of its Cat calls.
std::filesystem::path root;

// Truncating means a rerun replaces a seed of the same name; files with other names in the
// directory stay. An existing directory is no error for create_directories.
void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
  std::filesystem::create_directories(root / target);
  std::ofstream out(root / target / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The first argument is a copy, so callers can reuse their buffers and pass a braced header such
// as {0x01, 0x00} directly.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Copies by length, not up to a terminator, so the zero bytes inside the 64-byte records survive.
Bytes Text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// A format-3 record: code, "d.dd", date, description, checksum at 50.
Bytes Format3(std::uint8_t code, const std::string& version) {
  std::string r(64, '\0');
  std::string desc = "FUZZ SEED IMAGE";
  // The padding to exactly 32 characters keeps the later replace from changing the record's
  // length.
  desc.resize(32, ' ');
  r[0] = 3;
  r[1] = static_cast<char>(code);
  // The version must have four characters: replace would otherwise grow or shrink the string and
  // shift every later field.
  r.replace(2, 4, version);
  r[6] = ' ';
  r.replace(7, 10, "2024-01-15");
  r[17] = ' ';
  r.replace(18, 32, desc);
  std::uint8_t sum = 0;
  // The sum runs modulo 256 over code, version, date and the spaces between them. The format byte
  // and the description are left out, so changing the description needs no new checksum.
  for (int i = 1; i <= 17; ++i)
    sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(r[i]));
  r[50] = static_cast<char>(sum);
  return Text(r);
}

// A format-5 record: language, 16-bit code, version, date, description.
Bytes Format5(std::uint16_t code, std::uint8_t language) {
  std::string r(64, '\0');
  std::string desc = "FUZZ SEED FORMAT 5";
  desc.resize(32, ' ');
  r[0] = 5;
  r[1] = static_cast<char>(language);
  // High byte first: code 301 is 0x012D and is stored as 0x01, 0x2D.
  r[2] = static_cast<char>(code >> 8);
  r[3] = static_cast<char>(code & 0xFF);
  r.replace(4, 4, "2.10");
  r[8] = ' ';
  r.replace(9, 10, "2025-06-30");
  r[19] = ' ';
  r.replace(20, 32, desc);
  std::uint8_t sum = 0;
  // Unlike format 3, this sum starts at byte 0 and so includes the format byte; it ends at the
  // space before the description.
  for (int i = 0; i <= 19; ++i)
    sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(r[i]));
  // The description fills bytes 20 to 51, so the checksum comes directly after it.
  r[52] = static_cast<char>(sum);
  return Text(r);
}

// A payload of `size` bytes with `record` at `offset`.
Bytes Payload(std::size_t size, const Bytes& record, std::size_t offset) {
  Bytes p(size);
  // The background runs 3, 10, 17 and so on modulo 256. As 7 is odd, 256 successive bytes contain
  // every value once.
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // A record that reaches past the end is cut off, and an empty record leaves the plain pattern.
  for (std::size_t i = 0; i < record.size() && offset + i < size; ++i) p[offset + i] = record[i];
  return p;
}

// A minimal little-endian ELF64 header with one program header covering
// the first `covered` bytes; what follows was "appended".
Bytes ElfHead(std::uint64_t covered) {
  // Zeroed first, so the section header fields stay 0 and the file declares no section table.
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  // The program header sits straight behind the ELF header, which is where the two copies below
  // put it.
  eh.e_phoff = sizeof eh;
  eh.e_ehsize = sizeof eh;
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_phnum = 1;
  Elf64_Phdr ph{};
  ph.p_type = PT_LOAD;
  ph.p_offset = 0;
  ph.p_filesz = covered;
  Bytes out(sizeof eh + sizeof ph, 0);
  std::memcpy(out.data(), &eh, sizeof eh);
  std::memcpy(out.data() + sizeof eh, &ph, sizeof ph);
  // Fills up to the end of the segment. The two headers take 64 + 56 = 120 bytes, so `covered`
  // must be at least that or resize would cut them; 256 gives 136 filler bytes.
  out.resize(covered, 'e');
  return out;
}

void Firmware(const firmware::ScramblerSeeds& seeds) {
  using firmware::BuildBlock;
  // Kind 1: record at L - 68; kind 2: record at 64.
  Bytes kind1 = BuildBlock(1, Payload(200, Format3(94, "1.20"), 200 - 64), seeds);
  // L counts 4 bytes more than the payload: for kind 1 above, 200 + 4 - 68 = 136, which is the 200
  // - 64 passed as offset. Here the record takes bytes 64 to 127 and pattern bytes follow it.
  Bytes kind2 = BuildBlock(2, Payload(180, Format5(301, 1), 64), seeds);
  // The smallest raw kind (L = 0x194B, record 7 bytes before the end).
  const std::size_t n194b = 0x194B - 4;
  // The payload has 6471 bytes and the record starts at 6400, so it ends at 6464 with 7 bytes
  // left.
  Bytes kind0 = BuildBlock(0, Payload(n194b, Format3(26, "3.01"), n194b - 71), seeds);

  Write("fuzz_container", "two_blocks", Cat(Cat(Text("head"), kind1), kind2));
  // The block starts at byte 256, exactly where the ELF segment ends.
  Write("fuzz_container", "elf_then_block", Cat(ElfHead(256), kind2));
  Write("fuzz_container", "raw_kind", Cat(Text("x"), kind0));
  Write("fuzz_container", "marker_only",
        Bytes(firmware::kMarkers[0].begin(), firmware::kMarkers[0].end()));

  // fuzz_images: mode byte, choice byte, then the executable or chunks.
  Write("fuzz_images", "raw_two_blocks", Cat({0x00, 0x00}, Cat(Text("exe"), Cat(kind1, kind2))));
  Write("fuzz_images", "raw_same_twice", Cat({0x00, 0x00}, Cat(kind1, kind1)));
  // The payload is pattern only, with no record to identify it by.
  Write("fuzz_images", "raw_unknown_choose",
        Cat({0x02, 0x03}, BuildBlock(1, Payload(90, {}, 0), seeds)));
  // Chunks [kind][length selector][take lo][take hi][bytes].
  Bytes rec = Format3(146, "1.00");
  // Each chunk takes 64 bytes (low byte 64, high byte 0), one whole record, so the next chunk
  // header starts right after it.
  Write("fuzz_images", "chunks_kind1_kind2",
        Cat(Cat({0x01, 0x00, 0x01, 40, 64, 0}, rec), Cat({0x02, 20, 64, 0}, Format5(147, 2))));
  Write("fuzz_images", "chunks_raw_kind", Cat({0x01, 0x00, 0x00, 1, 64, 0}, rec));
  // The same chunk as the first one of chunks_kind1_kind2; only the mode byte differs, 0x05
  // instead of 0x01.
  Write("fuzz_images", "chunks_overwrite", Cat({0x05, 0x00, 0x01, 40, 64, 0}, rec));

  Write("fuzz_identify", "format3", Format3(94, "1.20"));
  Write("fuzz_identify", "format5", Format5(301, 1));
  Write("fuzz_identify", "legacy_payload", Payload(256, {}, 0));
  Write("fuzz_identify", "legacy_with_record", Payload(256, Format3(24, "0.99"), 256 - 64));
}

void Frames() {
  // Contains both 0x00 and 0xFF, so the framings have to carry the extreme byte values.
  const Bytes answer = {0x10, 0x20, 0x00, 0xFF};
  // Selector (index into the target's device codes) and flags first.
  auto seed = [](std::uint8_t selector, std::uint8_t flags, const Bytes& wire) {
    return Cat({selector, flags}, wire);
  };
  Write("fuzz_frame_layer", "hex_text", seed(0, 0, devsim::HexTextAnswer(answer)));
  Write("fuzz_frame_layer", "addressed", seed(1, 0, devsim::AddressedAnswer(5, answer)));
  Write("fuzz_frame_layer", "byte_sum", seed(2, 0, devsim::ByteSumAnswer(5, answer)));
  Write("fuzz_frame_layer", "s_tagged_data",
        seed(3, 0, devsim::STaggedAnswer(5, devsim::STaggedData('Y', answer))));
  // Two frames back to back in one input: the second begins where the first ends.
  Write("fuzz_frame_layer", "s_tagged_ack_refusal",
        seed(3, 0,
             Cat(devsim::STaggedAnswer(5, devsim::STaggedAck()),
                 devsim::STaggedAnswer(5, devsim::STaggedRefusal(2)))));
  Write("fuzz_frame_layer", "crc32", seed(4, 0, devsim::Crc32Answer(Bytes{0x00, 0x10, 0x20})));
  // FF marker and route 2: the body leads with 0xFF 0xE2 0xFF.
  Write("fuzz_frame_layer", "crc32_route2",
        seed(4, 0x05, devsim::Crc32Answer(Bytes{0xFF, 0xE2, 0xFF, 0x00, 0x10})));
  Write("fuzz_frame_layer", "ff_led", seed(5, 0, devsim::FfLedAnswer(Bytes{0x01, 0x10, 0x20})));
  Write("fuzz_frame_layer", "raw", seed(6, 0, answer));
  // The noise includes a run of 0xFF bytes, and address 300 does not fit into one byte.
  Write("fuzz_frame_layer", "garbage_then_addressed",
        seed(1, 0, Cat({0xFF, 0x00, 0xFF, 0xFF, 0xFF}, devsim::AddressedAnswer(300, answer))));
}

void Sealed() {
  const link::LinkProductData data = fuzz::FuzzLinkData();
  auto message = [&](std::string_view text) {
    // The length is that of the text alone, without the four leading bytes, the padding or the
    // CRC.
    auto hi = static_cast<std::uint8_t>(text.size() >> 8);
    auto lo = static_cast<std::uint8_t>(text.size());
    Bytes body = {0x11, 0x22, 0x33, 0x44};
    body.insert(body.end(), text.begin(), text.end());
    while (body.size() < 12) body.push_back(0x5A);
    // The CRC takes in the two length bytes before the body, so it covers the length although that
    // is sent unencrypted.
    std::uint32_t crc = link::Crc32Step(link::Crc32Step(link::kCrc32Start, hi), lo);
    crc = link::Crc32Of(body, crc);
    // Appended high byte first and before encryption, so the CRC is encrypted too. "OK" gives 4 +
    // 2 bytes, padded to 12, and 16 with the CRC.
    for (int s = 24; s >= 0; s -= 8) body.push_back(static_cast<std::uint8_t>(crc >> s));
    link::EncryptBuffer(body, data.key);
    return Cat({0xFF, 0xFF, 0xFF, 0xFF, hi, lo}, body);
  };
  Write("fuzz_sealed", "short_text", message("OK"));
  Write("fuzz_sealed", "long_text", message("ENTRY ACCEPTED: 0123456789 ABCDEFGHIJ"));
  // The noise has only two 0xFF bytes in a row, broken by 0x01, before the real run of four.
  Write("fuzz_sealed", "noise_then_text", Cat({0x00, 0xFF, 0xFF, 0x01}, message("READY")));
}

void CommandLines() {
  // Joins the parameters with a zero byte between them and none after the last.
  auto line = [](std::initializer_list<std::string_view> params) {
    Bytes out;
    bool first = true;
    for (auto p : params) {
      if (!first) out.push_back(0);
      first = false;
      out.insert(out.end(), p.begin(), p.end());
    }
    return out;
  };
  Write("fuzz_command_line", "port_fullauto", line({"3", "FULLAUTO"}));
  Write("fuzz_command_line", "path_defaults", line({"/dev/ttyUSB0", "fullautodefault"}));
  Write("fuzz_command_line", "overwrite", line({"OVERWRITE"}));
  Write("fuzz_command_line", "signed", line({"+256", "auto", "extra"}));
  // The lowest value of a signed 32-bit integer.
  Write("fuzz_command_line", "out_of_range", line({"-2147483648", "x"}));
}

// fuzz_usb_reassembly: records of [length][read][report]; 0xFF reads all.
void UsbReports() {
  auto record = [](const Bytes& report, std::uint8_t read) {
    Bytes out;
    if (report.size() < 0xFC) {
      out.push_back(static_cast<std::uint8_t>(report.size()));
    } else {
      out.push_back(0xFC);  // 252 + 4 x the next byte
      out.push_back(static_cast<std::uint8_t>((report.size() - 252) / 4));
    }
    out.push_back(read);
    return Cat(out, report);
  };
  // A message as the chunked devices send it: its length first, 62 bytes
  // a report, bit 7 on the last chunk number.
  auto chunked = [&](const Bytes& message, std::uint8_t read) {
    // The length prefix is high byte first and counts the message without itself: 150 gives 0x00,
    // 0x96 and a buffer of 152 bytes.
    Bytes buffer{static_cast<std::uint8_t>(message.size() >> 8),
                 static_cast<std::uint8_t>(message.size())};
    buffer.insert(buffer.end(), message.begin(), message.end());
    Bytes out;
    for (std::size_t c = 0; c * 62 < buffer.size(); ++c) {
      Bytes r(64, 0);
      r[0] = 1;
      // The chunk number shares its byte with the end flag, so a message must fit into 128 chunks.
      // The 152-byte buffer gives three, numbered 0, 1 and 0x82.
      r[1] = static_cast<std::uint8_t>(c | ((c + 1) * 62 >= buffer.size() ? 0x80 : 0));
      for (std::size_t k = 0; k < 62 && c * 62 + k < buffer.size(); ++k)
        r[2 + k] = buffer[c * 62 + k];
      // Only the last chunk's record carries the caller's read value; those before it carry 0.
      out = Cat(out, record(r, (c + 1) * 62 >= buffer.size() ? read : 0));
    }
    return out;
  };
  // The report is the id followed by bytes counting up from 1; with no data bytes it is the id
  // alone.
  auto single = [&](std::uint8_t id, std::size_t dataBytes, std::uint8_t read) {
    Bytes r{id};
    for (std::size_t i = 0; i < dataBytes; ++i) r.push_back(static_cast<std::uint8_t>(i + 1));
    return record(r, read);
  };
  Bytes message(150);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
  Write("fuzz_usb_reassembly", "chunked_150", chunked(message, 0xFF));
  Write("fuzz_usb_reassembly", "chunked_short_then_partly_read",
        Cat(chunked(Text("+OK"), 1), chunked(Text("second"), 0xFF)));
  Bytes outOfOrder = chunked(message, 0xFF);
  // A record here is 2 + 64 = 66 bytes, so this swaps the first two and the chunks arrive as 1, 0,
  // 0x82. The last stays in place with its read value.
  std::swap_ranges(outOfOrder.begin() + 66, outOfOrder.begin() + 132, outOfOrder.begin());
  Write("fuzz_usb_reassembly", "chunked_out_of_order", outOfOrder);
  Write("fuzz_usb_reassembly", "single_id1_id2",
        Cat(single(1, 32, 0xFF), Cat(single(2, 132, 10), single(2, 40, 0xFF))));
  Write("fuzz_usb_reassembly", "single_long_and_short",
        Cat(single(3, 1100, 0xFF), Cat(single(1, 4, 0xFF), single(7, 0, 0xFF))));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: isp_fuzz_seeds CORPUS_DIR\n";
    return 2;
  }
  root = argv[1];
  const ProductData pd = ProductData::Embedded();
  // The blocks depend on the seeds in the embedded product data, which ties the corpus files to
  // the data this program was built with.
  Firmware({pd.firmware().keySeed, pd.firmware().sumSeed});
  Frames();
  Sealed();
  CommandLines();
  UsbReports();
  return 0;
}
