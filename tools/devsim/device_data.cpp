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
  c.scrambleAddend = link::LinkProductData::Load(pd).scrambleAddend;
  c.readback = firmware::ReadbackParams::Load(pd);
  c.entry = isp_proto::EntryCodes::Load(pd);
  return c;
}

}  // namespace isp::devsim
