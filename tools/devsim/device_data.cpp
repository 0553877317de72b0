#include "devsim/device_data.hpp"

#include <string>

namespace isp::devsim {

DeviceAccessCodes DeviceAccessCodes::Load(const ProductData& pd) {
  DeviceAccessCodes c;
  const std::string digits = pd.String("devices.old_ident_digits");
  bool ok = digits.size() == 3;
  for (char ch : digits) ok = ok && ch >= '0' && ch <= '9';
  if (!ok)
    throw ProductDataError(pd.source() +
                           ": key 'devices.old_ident_digits': expected three decimal digits");
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    c.oldIdentAnswer[i] = static_cast<std::uint8_t>(digits[i]);
    sum = static_cast<std::uint8_t>(sum + c.oldIdentAnswer[i]);
  }
  c.oldIdentAnswer[3] = sum;
  const std::string prompt = pd.String("devices.ready_prompt");
  if (prompt.size() != 1 || prompt[0] < 0x21 || prompt[0] > 0x7E)
    throw ProductDataError(pd.source() +
                           ": key 'devices.ready_prompt': expected one printable character");
  c.readyPrompt = static_cast<std::uint8_t>(prompt[0]);
  const link::LinkProductData linkData = link::LinkProductData::Load(pd);
  c.scrambleAddend = linkData.scrambleAddend;
  c.linkKey = linkData.key;
  c.agreementState = linkData.agreementState;
  c.readback = firmware::ReadbackParams::Load(pd);
  c.entry = isp_proto::EntryCodes::Load(pd);
  const std::string r = "services.serial_response";
  c.serialResponse.mask = pd.Hex32(r + ".xor");
  c.serialResponse.multiplier = pd.Hex32(r + ".multiplier");
  c.serialResponse.addend = pd.Hex32(r + ".addend");
  const std::int64_t rotate = pd.Integer(r + ".rotate");
  if (rotate < 0 || rotate > 31)
    throw ProductDataError(pd.source() + ": key '" + r + ".rotate': expected 0..31");
  c.serialResponse.rotate = static_cast<unsigned>(rotate);
  return c;
}

std::uint32_t DeviceAccessCodes::Response::operator()(std::uint32_t challenge) const {
  const std::uint32_t v = (challenge ^ mask) * multiplier + addend;
  return rotate == 0 ? v : (v << rotate) | (v >> (32 - rotate));
}

}  // namespace isp::devsim
