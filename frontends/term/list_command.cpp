#include "list_command.hpp"

#include "common/text.hpp"
#include "firmware/identify.hpp"
#include "firmware/images.hpp"

namespace isp::term {

namespace {

class ListView : public firmware::FirmwareView {
 public:
  void VersionLineChanged(const std::string&) override {}
  void ShowInfoButton() override { infoVisible = true; }
  bool infoVisible = false;
};

// A text of CR LF separated lines, each further line indented.
std::string Indented(const std::string& text) {
  std::string s;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      s += "\n  ";
      ++i;
    } else {
      s += text[i];
    }
  }
  return s;
}

std::string LanguageText(std::uint8_t index) {
  if (index == firmware::kUnknownLanguage) return "unknown";
  std::string_view name = firmware::LanguageName(index);
  return name.empty() ? std::to_string(index) : std::string(name);
}

}  // namespace

int RunList(const ProductData& productData, platform::UiPort& ui,
            const platform::ResourceStore& resources, const std::string& executable,
            const std::string& parameter1, std::FILE* out) {
  ListView view;
  firmware::FirmwareConfig config{executable, firmware::MarkerScanStart(executable), parameter1};
  firmware::FirmwareImages images(productData, ui, view, resources, config);

  images.ReadFiles();
  bool readError = images.LoadError;
  // What the program shows after start-up: the default image loaded.
  images.FirmwareIndex = 1;
  images.OpenFile("", 0, 0);

  std::fprintf(out, "Firmware set of %s\n", executable.c_str());
  for (const auto& line : images.SetList) std::fprintf(out, "%s\n", line.c_str());
  if (images.SetList.empty()) std::fprintf(out, "(no firmware images)\n");
  std::fprintf(out, "Images:\n");
  for (const auto& im : images.SetImages) {
    std::string kind = im.kind == 0 && im.rawKind
                           ? "kind 0, raw kind 0x" + HexStr(*im.rawKind, *im.rawKind > 0xFFFFF  ? 6
                                                                         : *im.rawKind > 0xFFFF ? 5
                                                                                                : 4)
                           : "kind " + std::to_string(im.kind);
    std::fprintf(out, "  block %u: device %u, %s, %d bytes, language %s,%s\n",
                 static_cast<unsigned>(im.block),
                 static_cast<unsigned>(im.imageDeviceCode ? im.imageDeviceCode : im.deviceCode),
                 kind.c_str(), im.length - 4, LanguageText(im.language).c_str(), im.label.c_str());
  }
  std::fprintf(out, "Descriptions:\n");
  for (const auto& d : images.SetDescriptions) {
    std::fprintf(out, "  %s", d.description.c_str());
    if (!d.extra.empty()) {
      std::fprintf(out, "  [");
      for (std::size_t i = 0; i < d.extra.size(); ++i)
        std::fprintf(out, "%s%s", i ? " " : "",
                     ByteHex(static_cast<std::uint8_t>(d.extra[i])).c_str());
      std::fprintf(out, "]");
    }
    std::fprintf(out, "\n");
  }
  std::fprintf(out, "Present:");
  bool any = false;
  for (unsigned code = 1; code < 512; ++code) {
    if (images.Profile.Present(static_cast<firmware::DevCode>(code))) {
      std::fprintf(out, " %u", code);
      any = true;
    }
  }
  std::fprintf(out, "%s\n", any ? "" : " none");
  std::fprintf(out, "Set: %s%s\n", images.IncompleteSet ? "incomplete" : "complete",
               images.MultiSelect ? ", manual firmware select" : "");
  std::fprintf(out, "Default device: %u\n", static_cast<unsigned>(images.DefaultDevice()));
  std::fprintf(out, "Version line:\n  %s\n", Indented(images.versionLine()).c_str());
  if (!images.LoadedImagePath.empty()) {
    std::fprintf(
        out, "Loaded: device %u, language %s\n  %s\n", static_cast<unsigned>(images.DeviceCode),
        LanguageText(images.FileLanguage).c_str(), Indented(images.DescriptionLine).c_str());
  }

  if (ui.TerminationRequested()) return 1;
  if (readError) {
    std::fprintf(stderr, "isp-cli: the firmware set is damaged: %s\n",
                 firmware::FirmwareImages::kReadError);
    return 1;
  }
  if (images.LoadedImagePath.empty()) {
    std::fprintf(stderr, "isp-cli: no firmware image is loaded\n");
    return 1;
  }
  return 0;
}

}  // namespace isp::term
