/*
 * Builds the simulated devices' access codes from product data and computes the device side of two
 * challenge schemes with them. DeviceAccessCodes::Load is the way in: it takes the values key by
 * key and throws ProductDataError at the first one that fails a check here, so no half-checked
 * object is returned. The entry dialogues' part is left to LoadEntry, which gets the readiness
 * prompt after Load has checked it. Once loaded, the lookups, ChallengeTransform::Apply and the
 * Response call operator only read the values.
 */
#include "devsim/device_data.hpp"

#include <charconv>
#include <string>

#include "common/wrap.hpp"
#include "link/link_data.hpp"

namespace isp::devsim {

namespace {

ProductDataError Bad(const ProductData& pd, const std::string& key, const std::string& what) {
  return ProductDataError(pd.source() + ": key '" + key + "': " + what);
}

// Needs a lower-case "0x" and at least one whole byte; "0x" alone is refused. "0x1A2B" has 6
// characters, so it gives (6 - 2) / 2 = 2 bytes, 0x1A then 0x2B. The capacity is checked before
// the first push_back.
ByteStr Hex(const ProductData& pd, const std::string& key, const std::string& text) {
  if (text.size() < 4 || text.compare(0, 2, "0x") != 0 || text.size() % 2 != 0 ||
      (text.size() - 2) / 2 > ByteStr::kCapacity)
    throw Bad(pd, key, "expected \"0x\" and an even number of hexadecimal digits");
  ByteStr out;
  for (std::size_t i = 2; i < text.size(); i += 2) {
    unsigned v = 0;
    const auto r = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
    // For "1G", from_chars reads the 1 and reports no error; only the pointer, one character
    // short, shows the bad digit.
    if (r.ec != std::errc() || r.ptr != text.data() + i + 2)
      throw Bad(pd, key, "expected hexadecimal digits");
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// The name is joined to the key, so a bad suffix "p5" is reported as entry.suffixes.p5. Plain
// texts are measured before ByteStr is built from them.
std::map<std::string, ByteStr> Texts(const ProductData& pd, const std::string& key, bool hex) {
  std::map<std::string, ByteStr> out;
  for (const auto& [name, value] : pd.StringMap(key)) {
    if (hex) {
      out[name] = Hex(pd, key + "." + name, value);
    } else {
      if (value.size() > ByteStr::kCapacity) throw Bad(pd, key + "." + name, "too long");
      out[name] = ByteStr(value);
    }
  }
  return out;
}

// Keeps the low 8 bits of each value: 0x1FF is taken as 0xFF, without an error.
ChallengeTransform Rule(const ProductData& pd, const std::string& key) {
  return {static_cast<std::uint8_t>(pd.Hex32(key + ".xor")),
          static_cast<std::uint8_t>(pd.Hex32(key + ".add"))};
}

// Suffixes and commands cannot be loaded empty, because Hex wants at least one byte, so for them
// an empty result means that the name is absent.
ByteStr Find(const std::map<std::string, ByteStr>& m, const std::string& name) {
  const auto it = m.find(name);
  return it == m.end() ? ByteStr() : it->second;
}

EntryAccessCodes LoadEntry(const ProductData& pd, std::uint8_t prompt) {
  EntryAccessCodes e;
  e.readyPrompt = prompt;
  e.readyRequest = pd.String("entry.ready_request");
  if (e.readyRequest.size() != 16) throw Bad(pd, "entry.ready_request", "expected 16 characters");
  e.readyTexts = pd.StringList("entry.ready_texts");
  if (e.readyTexts.size() != 4) throw Bad(pd, "entry.ready_texts", "expected four texts");
  for (const std::string& t : e.readyTexts)
    if (t.size() != 9) throw Bad(pd, "entry.ready_texts", "expected 9 characters each");
  e.phrases = Texts(pd, "entry.phrases", false);
  e.suffixes = Texts(pd, "entry.suffixes", true);
  e.commands = Texts(pd, "entry.commands", true);
  for (const auto& [k, v] : pd.StringMap("entry.scan_codes")) e.scanCodes[k] = v;
  for (const auto& [k, v] : pd.StringMap("entry.scan_answers")) e.scanAnswers[k] = v;
  e.separators = Hex(pd, "entry.separators", pd.String("entry.separators"));
  if (e.separators.size() != 8) throw Bad(pd, "entry.separators", "expected 8 bytes");
  e.code7Rule = Rule(pd, "entry.challenge.code7");
  e.combinedRule = Rule(pd, "entry.challenge.combined");
  e.challengeMarker = pd.String("entry.challenge.marker");
  if (e.challengeMarker.size() != 3)
    throw Bad(pd, "entry.challenge.marker", "expected three letters");
  return e;
}

}  // namespace

// The index is part of the addend, so equal bytes at different positions come out differently.
// With xorKey 0x03 and add 0x04, byte 0x01 at index 1 becomes 0x02, then 0x02 + 5 = 0x07, which is
// then rotated. The addend itself wraps at 256.
ByteStr ChallengeTransform::Apply(const ByteStr& in) const {
  ByteStr out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::uint8_t b = static_cast<std::uint8_t>(in[i] ^ xorKey);
    AddByte(b, static_cast<std::uint8_t>(add + i));
    RolByte(b);
    out.push_back(b);
  }
  return out;
}

ByteStr EntryAccessCodes::Phrase(const std::string& name) const {
  return Find(phrases, name);
}
ByteStr EntryAccessCodes::Suffix(const std::string& name) const {
  return Find(suffixes, name);
}
ByteStr EntryAccessCodes::Command(const std::string& name) const {
  return Find(commands, name);
}

DeviceAccessCodes DeviceAccessCodes::Load(const ProductData& pd) {
  DeviceAccessCodes c;
  const std::string digits = pd.String("devices.old_ident_digits");
  bool ok = digits.size() == 3;
  for (char ch : digits) ok = ok && ch >= '0' && ch <= '9';
  if (!ok)
    throw ProductDataError(pd.source() +
                           ": key 'devices.old_ident_digits': expected three decimal digits");
  // For digits "123" the sum is 0x31 + 0x32 + 0x33 = 0x96. It runs over the ASCII codes, not the
  // digits' values.
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    c.oldIdentAnswer[i] = static_cast<std::uint8_t>(digits[i]);
    sum = static_cast<std::uint8_t>(sum + c.oldIdentAnswer[i]);
  }
  c.oldIdentAnswer[3] = sum;
  const std::string prompt = pd.String("devices.ready_prompt");
  // The lower bound 0x21 also refuses the space.
  if (prompt.size() != 1 || prompt[0] < 0x21 || prompt[0] > 0x7E)
    throw ProductDataError(pd.source() +
                           ": key 'devices.ready_prompt': expected one printable character");
  c.readyPrompt = static_cast<std::uint8_t>(prompt[0]);
  const link::LinkProductData linkData = link::LinkProductData::Load(pd);
  c.scrambleAddend = linkData.scrambleAddend;
  c.linkKey = linkData.key;
  c.agreementState = linkData.agreementState;
  c.readback.blockSeed = pd.Hex32("readback.block_seed");
  c.readback.blockMultiplier = pd.Hex32("readback.block_multiplier");
  // Multiplying by an odd number modulo 2^32 can be undone, so BlockValue loses nothing at each
  // step. An even one would push bits out at the top and let different blocks meet in one value.
  if ((c.readback.blockMultiplier & 1u) == 0)
    throw Bad(pd, "readback.block_multiplier", "expected an odd number");
  c.readback.imageSeed = pd.Hex32("readback.image_seed");
  c.entry = LoadEntry(pd, c.readyPrompt);
  const std::string r = "services.serial_response";
  c.serialResponse.mask = pd.Hex32(r + ".xor");
  c.serialResponse.multiplier = pd.Hex32(r + ".multiplier");
  c.serialResponse.addend = pd.Hex32(r + ".addend");
  const std::int64_t rotate = pd.Integer(r + ".rotate");
  // Checked while still signed and 64 bits wide, before the narrowing; the shifts in Response need
  // a count below 32.
  if (rotate < 0 || rotate > 31)
    throw ProductDataError(pd.source() + ": key '" + r + ".rotate': expected 0..31");
  c.serialResponse.rotate = static_cast<unsigned>(rotate);
  const std::string g = "services.region_response";
  c.regionResponse.mask = pd.Hex32(g + ".xor");
  c.regionResponse.multiplier = pd.Hex32(g + ".multiplier");
  c.regionResponse.addend = pd.Hex32(g + ".addend");
  const std::int64_t rotateG = pd.Integer(g + ".rotate");
  if (rotateG < 0 || rotateG > 31)
    throw ProductDataError(pd.source() + ": key '" + g + ".rotate': expected 0..31");
  c.regionResponse.rotate = static_cast<unsigned>(rotateG);
  return c;
}

std::uint32_t DeviceAccessCodes::Response::operator()(std::uint32_t challenge) const {
  // With mask 1, multiplier 3, addend 2 and rotate 4, challenge 5 gives 5 ^ 1 = 4, then 4 * 3 + 2
  // = 14, rotated to 224.
  const std::uint32_t v = (challenge ^ mask) * multiplier + addend;
  // Rotate 0 needs its own branch: a shift of a 32-bit value by 32 is undefined.
  return rotate == 0 ? v : (v << rotate) | (v >> (32 - rotate));
}

}  // namespace isp::devsim
