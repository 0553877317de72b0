/*
 * Loads the firmware set of an executable as the program would at start-up, but with a scripted
 * port in place of a user, and prints what was found. RunList first reads the set, then opens the
 * default image unless a fatal message came up, and only then collects the results. The set state,
 * messages, exit status and error text are worked out once, before the output splits into JSON and
 * plain text, so the two forms agree. The helpers above it turn single values into display text.
 */
#include "list_command.hpp"

#include "common/text.hpp"
#include "console.hpp"
#include "firmware/identify.hpp"
#include "firmware/images.hpp"
#include "platform/scripted_ui.hpp"

#include <nlohmann/json.hpp>
#include <vector>

namespace isp::term {

namespace {

// The loader needs a view to report to. The version text is ignored here because RunList reads it
// from the loader once loading is over.
class ListView : public firmware::FirmwareView {
 public:
  void VersionLineChanged(const std::string&) override {}
  void ShowInfoButton() override { infoVisible = true; }
  bool infoVisible = false;
};

// A text of CR LF separated lines, each further line indented.
std::string Indented(const std::string& text) {
  // Two blanks follow each line break to match the indent that RunList prints before the first
  // line: "a\r\nb" becomes "a\n  b". A CR without an LF is kept as it is.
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
  // The unknown marker is tested first; any other index without a name is shown as its number, so
  // it is not lost.
  if (index == firmware::kUnknownLanguage) return "unknown";
  std::string_view name = firmware::LanguageName(index);
  return name.empty() ? std::to_string(index) : std::string(name);
}

std::string KindText(const firmware::EnumeratedImage& im) {
  // The raw kind is shown only when the kind is 0 and a raw value exists. The width passed to
  // HexStr grows with the value: 0x12345 is above 0xFFFF but not above 0xFFFFF, so it gets 5.
  if (im.kind == 0 && im.rawKind)
    return "kind 0, raw kind 0x" + HexStr(*im.rawKind, *im.rawKind > 0xFFFFF  ? 6
                                                       : *im.rawKind > 0xFFFF ? 5
                                                                              : 4);
  return "kind " + std::to_string(im.kind);
}

}  // namespace

int RunList(const ProductData& productData, const platform::ResourceStore& resources,
            const std::string& executable, const std::string& parameter1, bool json,
            std::FILE* out) {
  // Nobody is asked: the scripted port gives every question its safe
  // answer and keeps what would have been shown.
  platform::ScriptedUiPort ui;
  // The port and the view are declared before the loader that is given them, so they outlive it.
  ListView view;
  firmware::FirmwareConfig config{executable, firmware::MarkerScanStart(executable), parameter1};
  firmware::FirmwareImages images(productData, ui, view, resources, config);

  images.ReadFiles();
  // Both flags are taken before the default image is opened, so they describe the reading of the
  // set alone.
  const bool readError = images.LoadError;
  const bool fatal = ui.TerminationRequested();
  // What the program shows after start-up: the default image loaded.
  if (!fatal) {
    // Only a termination request skips this step. A damaged set still goes through it, so the
    // listing can show whatever did load.
    images.FirmwareIndex = 1;
    images.OpenFile("", 0, 0);
  }

  std::vector<unsigned> present;
  // Codes 1 to 511 are tried in rising order, which leaves the list sorted and without duplicates.
  for (unsigned code = 1; code < 512; ++code)
    if (images.Profile.Present(static_cast<firmware::DevCode>(code))) present.push_back(code);
  const bool empty = images.SetImages.empty();
  // The first match wins: a damaged set without images is called "damaged", not "empty".
  const char* setState = readError              ? "damaged"
                         : empty                ? "empty"
                         : images.IncompleteSet ? "incomplete"
                                                : "complete";
  std::vector<std::string> notes;
  for (const auto& m : ui.messages()) notes.push_back(TerminalLines(m.text));
  // Counted after the image was opened, so questions from both loading steps are included.
  std::size_t unanswered = ui.choices().size();

  int status = 0;
  std::string error;
  // The order picks the root cause. After a fatal message no image was opened, so the last test
  // alone would blame a missing image instead.
  if (fatal) {
    status = 1;
    error = "the firmware set cannot be loaded";
  } else if (readError) {
    status = 1;
    error = std::string("the firmware set is damaged: ") + firmware::FirmwareImages::kReadError;
  } else if (images.LoadedImagePath.empty()) {
    status = 1;
    error = "no firmware image is loaded";
  }

  if (json) {
    nlohmann::json j;
    j["executable"] = executable;
    j["setList"] = images.SetList;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& im : images.SetImages) {
      // A nonzero imageDeviceCode takes precedence over deviceCode. The text form below and the
      // --firmware lookup in main.cpp use the same rule, so change them together. The size leaves
      // out 4 bytes of the stored length: 1028 is listed as 1024.
      nlohmann::json e = {{"block", im.block},
                          {"device", im.imageDeviceCode ? im.imageDeviceCode : im.deviceCode},
                          {"kind", im.kind},
                          {"bytes", im.length - 4},
                          {"language", LanguageText(im.language)},
                          {"label", im.label}};
      // Null stands for a missing raw kind, so the key is present for each image.
      e["rawKind"] = im.rawKind ? nlohmann::json(*im.rawKind) : nlohmann::json();
      list.push_back(e);
    }
    j["images"] = list;
    nlohmann::json descriptions = nlohmann::json::array();
    for (const auto& d : images.SetDescriptions) descriptions.push_back(d.description);
    j["descriptions"] = descriptions;
    j["present"] = present;
    j["set"] = setState;
    j["manualSelect"] = images.MultiSelect;
    j["defaultDevice"] = images.DefaultDevice();
    j["versionLine"] = TerminalLines(images.versionLine());
    if (!images.LoadedImagePath.empty())
      j["loaded"] = {{"device", images.DeviceCode},
                     {"language", LanguageText(images.FileLanguage)},
                     {"description", TerminalLines(images.DescriptionLine)}};
    else
      j["loaded"] = nullptr;
    j["messages"] = notes;
    j["unansweredChoices"] = unanswered;
    j["status"] = status;
    j["error"] = error.empty() ? nlohmann::json() : nlohmann::json(error);
    // Invalid UTF-8 in labels or descriptions is replaced; the default handler would throw and
    // nothing would be printed.
    std::fprintf(out, "%s\n",
                 j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  } else {
    std::fprintf(out, "Firmware set of %s\n", executable.c_str());
    for (const auto& line : images.SetList) std::fprintf(out, "%s\n", line.c_str());
    if (images.SetList.empty()) std::fprintf(out, "(no firmware images)\n");
    std::fprintf(out, "Images:\n");
    for (const auto& im : images.SetImages) {
      std::fprintf(out, "  block %u: device %u, %s, %d bytes, language %s,%s\n",
                   static_cast<unsigned>(im.block),
                   static_cast<unsigned>(im.imageDeviceCode ? im.imageDeviceCode : im.deviceCode),
                   KindText(im).c_str(), im.length - 4, LanguageText(im.language).c_str(),
                   im.label.c_str());
    }
    std::fprintf(out, "Descriptions:\n");
    for (const auto& d : images.SetDescriptions) {
      std::fprintf(out, "  %s", d.description.c_str());
      // Extra bytes follow the description in hex, with a blank before each but the first. The
      // cast keeps bytes above 0x7F from turning negative.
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
    for (unsigned code : present) std::fprintf(out, " %u", code);
    // Completes the line begun above: codes 5 and 12 give "Present: 5 12", an empty list "Present:
    // none".
    std::fprintf(out, "%s\n", present.empty() ? " none" : "");
    std::fprintf(out, "Set: %s%s\n", setState,
                 images.MultiSelect ? ", manual firmware select" : "");
    std::fprintf(out, "Default device: %u\n", static_cast<unsigned>(images.DefaultDevice()));
    std::fprintf(out, "Version line:\n  %s\n", Indented(images.versionLine()).c_str());
    if (!images.LoadedImagePath.empty()) {
      std::fprintf(
          out, "Loaded: device %u, language %s\n  %s\n", static_cast<unsigned>(images.DeviceCode),
          LanguageText(images.FileLanguage).c_str(), Indented(images.DescriptionLine).c_str());
    }
    // The text form mentions open choices only when there are some, while the JSON object carries
    // the count even when it is 0.
    if (unanswered != 0)
      std::fprintf(out, "Not asked: %zu device choice(s) for images of unknown devices\n",
                   unanswered);
  }
  // The loader's messages, as the program would show them at start-up.
  for (const std::string& n : notes) std::fprintf(stderr, "%s\n", n.c_str());
  // Messages and the error go to standard error in both forms, so with `json` the output stream
  // holds just the one object, which repeats them.
  if (!error.empty()) std::fprintf(stderr, "isp-cli: %s\n", error.c_str());
  return status;
}

}  // namespace isp::term
