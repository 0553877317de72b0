// The expander file server: a panel that updates its own bus expanders asks
// the tool for pieces of named firmware files (".gcd") of one directory.
// The server loads a file on its first request, keeps up to 24 files in
// memory and answers every request with the piece asked for, until Stop.
//
// The name in a request comes from the device, so it may name only a plain
// file of the served directory: a name with a path separator, a leading
// "..", a control or zero byte or another extension than ".gcd" is
// answered as "not found", and symbolic links are never followed. Files are
// opened relative to the directory, so nothing outside it is ever read. A
// name that matches no file exactly but exactly one without regard to case
// is that file (the panel's names come from a platform that ignores case).
// Only served files keep a slot; a name is shown with every non-printable
// byte escaped.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytestr.hpp"
#include "components/status_display.hpp"
#include "platform/served_directory.hpp"
#include "platform/ui_port.hpp"

namespace isp::link {
class CommandExchange;
class Exchange;
}  // namespace isp::link

namespace isp::isp_proto {

inline constexpr std::size_t kFileSlots = 24;
// Largest file kept in memory; larger files are "no space in buffer".
inline constexpr std::uint32_t kMaxServedFileSize = 2'097'152;
inline constexpr std::size_t kFileRequestSize = 41;
inline constexpr std::size_t kRequestNameSize = 32;
inline constexpr std::uint8_t kFileRequestMark = 0xFD;
// Longest piece one reply carries.
inline constexpr std::uint32_t kMaxFilePiece = 224;

// One request of the panel: 0xFD, offset and length (most significant byte
// first), 32 name bytes; zero bytes before and after the name are padding,
// a zero byte inside it stays in the name (which is then refused).
struct FileRequest {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  std::string name;
};
// Only a request of exactly 41 bytes that begins with 0xFD is one.
std::optional<FileRequest> ParseFileRequest(std::span<const std::uint8_t> bytes);

// Whether a requested name may be served: a plain ".gcd" name (any case)
// without a path separator, a leading "..", or a control or zero byte.
bool ServableFileName(std::string_view name);
// Whether a directory entry's name has the extension ".gcd" (any case).
bool HasGcdExtension(std::string_view name);

// Digits used to show file sizes: 3, or 4..7 when the largest file is
// above 999, 9,999, 99,999 or 999,999 bytes.
int SizeWidthFor(std::uint64_t largestSize);

// The main window's geometry that the file server widens.
struct WindowLayout {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  int versionWidth = 0;  // the version label
  int statusWidth = 0;   // the status display
  int pictureWidth = 0;  // the status display's picture
  int panelWidth = 0;    // the status bar's first panel
  friend bool operator==(const WindowLayout&, const WindowLayout&) = default;
};

// The wider window of the file server: every width grows by 216 pixels and
// the window moves 108 pixels left, kept on the screen; Restore brings back
// the remembered layout.
class WindowWidening {
 public:
  static constexpr int kExtraWidth = 216;
  static constexpr int kShiftLeft = 108;

  // Remembers `layout` and widens it. Without a work area only the left
  // and top edges are kept at 0 or more.
  void Widen(WindowLayout& layout, const std::optional<platform::WorkArea>& area);
  // The remembered layout, if Widen ran; the widening is then forgotten.
  void Restore(WindowLayout& layout);
  bool Widened() const { return saved_.has_value(); }

 private:
  std::optional<WindowLayout> saved_;
};

class FileServer {
 public:
  static constexpr const char* kTitle = "File server for updating ORBITEX 2 expanders";
  static constexpr const char* kNoSpace = "no space in buffer";
  static constexpr const char* kNotFound = "not found";
  // Every turn of the serving loop sets the countdown to this.
  static constexpr std::uint32_t kTurnCountdownMs = 10000;
  // Files above this size carry an identification record at kRecordOffset.
  static constexpr std::uint32_t kRecordOffset = 320;
  static constexpr std::size_t kNameColumn = 35;
  // The served share is shown as 0 % until more than this was served.
  static constexpr std::uint32_t kShareFloor = 256;

  enum class SlotStatus : std::uint8_t { Loaded = 0, TooLarge = 1, NotFound = 2 };
  struct FileSlot {
    std::string name;  // empty: free
    std::uint32_t size = 0;
    std::uint32_t served = 0;
    SlotStatus status = SlotStatus::Loaded;
    std::vector<std::uint8_t> contents;
  };

  // status must outlive the server. `directory` is the served directory
  // (the programs serve the current one).
  FileServer(components::TVTStatus& status, std::filesystem::path directory);
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  // Start of the mode: every slot and the last name emptied, the status
  // display cleared with the title line, the directory opened and the size
  // width taken from its largest ".gcd" file.
  void Start();
  // One request as the frame layer yields it: the reply to send, or
  // nothing when the bytes are no request. Updates the status lines.
  std::optional<ByteStr> HandleRequest(std::span<const std::uint8_t> request);
  // The serving loop: each turn sets the countdown, collects the answer
  // bytes that are there into a request, replies with SendFrame and calls
  // PollStep, until StopFlag is set.
  void Serve(link::CommandExchange& ex);
  // Start, the frame layer's FF marker cleared, and Serve.
  void Run(link::Exchange& ex);

  int SizeWidth() const { return sizeWidth_; }
  const std::string& LastName() const { return lastName_; }
  const std::array<FileSlot, kFileSlots>& Slots() const { return slots_; }
  const std::filesystem::path& Directory() const { return directory_; }
  // Bytes read from files since the mode started.
  std::uint64_t BytesRead() const { return bytesRead_; }

 private:
  void OpenDirectory();
  void CloseDirectory();
  void ScanSizes();
  void Load(FileSlot& slot);
  // The one servable entry of the directory whose name equals `name`
  // without regard to case; nullopt for none or several.
  std::optional<std::string> OnlyCaseMatch(const std::string& name) const;
  void ShowIdentification(const FileSlot& slot);
  static std::string ResultText(const FileSlot& slot);
  std::string ShareText(const FileSlot& slot) const;

  components::TVTStatus& status_;
  std::filesystem::path directory_;
  std::unique_ptr<platform::ServedDirectory> directoryHandle_;  // while serving
  std::array<FileSlot, kFileSlots> slots_;
  // The answer to a request whose file is not served (it keeps no slot).
  FileSlot transient_;
  std::string lastName_;
  int sizeWidth_ = 3;
  std::uint64_t bytesRead_ = 0;
};

}  // namespace isp::isp_proto
