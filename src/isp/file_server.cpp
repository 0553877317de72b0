#include "isp/file_server.hpp"

#include <algorithm>
#include <cstring>

#include "common/text.hpp"
#include "firmware/identify.hpp"
#include "link/exchange.hpp"

namespace isp::isp_proto {

namespace {

std::uint32_t Be32(std::span<const std::uint8_t> b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

void PutBe32(ByteStr& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A name from the device as the status line shows it: every byte outside
// printable ASCII (control bytes, DEL, the C1 controls 0x80..0x9F and the
// rest of the upper half) as "\xNN", so that a name can neither drive the
// terminal or the display nor pass for another name.
std::string Shown(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (char c : name) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b >= 0x20 && b < 0x7F && c != '\\') {
      text.push_back(c);
    } else {
      text += "\\x";
      text.push_back(kHex[b >> 4]);
      text.push_back(kHex[b & 0x0F]);
    }
  }
  return text;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// The reply when no slot is free: the mark and eight zero bytes.
ByteStr NoSpaceReply() {
  ByteStr r{kFileRequestMark};
  for (int i = 0; i < 8; ++i) r.push_back(0);
  return r;
}

}  // namespace

std::optional<FileRequest> ParseFileRequest(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kFileRequestSize || bytes[0] != kFileRequestMark) return std::nullopt;
  FileRequest r;
  r.offset = Be32(bytes.subspan(1, 4));
  r.length = Be32(bytes.subspan(5, 4));
  // Zero bytes before and after the name pad its 32 bytes; a zero byte
  // inside it stays, so that the name is refused rather than read as
  // another ("a\0bc.gcd" is not "abc.gcd").
  const std::span<const std::uint8_t> field = bytes.subspan(9, kRequestNameSize);
  const auto first =
      std::find_if(field.begin(), field.end(), [](std::uint8_t b) { return b != 0; });
  const auto last =
      std::find_if(field.rbegin(), field.rend(), [](std::uint8_t b) { return b != 0; });
  if (first != field.end()) r.name.assign(first, last.base());
  return r;
}

bool HasGcdExtension(std::string_view name) {
  constexpr std::string_view kExt = ".gcd";
  if (name.size() < kExt.size()) return false;
  const std::string_view tail = name.substr(name.size() - kExt.size());
  for (std::size_t i = 0; i < kExt.size(); ++i)
    if (Lower(tail[i]) != kExt[i]) return false;
  return true;
}

bool ServableFileName(std::string_view name) {
  if (!HasGcdExtension(name)) return false;
  // Without a separator the name is one entry of the directory: only a
  // leading ".." could stand for the parent ("a..b.gcd" is a plain name).
  if (name.substr(0, 2) == "..") return false;
  for (char c : name) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b < 0x20 || b == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

int SizeWidthFor(std::uint64_t largestSize) {
  int width = 3;
  for (std::uint64_t limit = 999; width < 7 && largestSize > limit; limit = limit * 10 + 9) ++width;
  return width;
}

// ------------------------------------------------------------ window widening

void WindowWidening::Widen(WindowLayout& layout, const std::optional<platform::WorkArea>& area) {
  saved_ = layout;
  for (int* w : {&layout.width, &layout.versionWidth, &layout.statusWidth, &layout.pictureWidth,
                 &layout.panelWidth})
    *w += kExtraWidth;
  layout.left -= kShiftLeft;
  if (area) {
    if (layout.left + layout.width > area->width) layout.left = area->width - layout.width;
    if (layout.top + layout.height > area->height) layout.top = area->height - layout.height;
  }
  layout.left = std::max(layout.left, 0);
  layout.top = std::max(layout.top, 0);
}

void WindowWidening::Restore(WindowLayout& layout) {
  if (!saved_) return;
  layout = *saved_;
  saved_.reset();
}

// ---------------------------------------------------------------- the server

FileServer::FileServer(components::TVTStatus& status, std::filesystem::path directory)
    : status_(status), directory_(std::move(directory)) {}

FileServer::~FileServer() {
  CloseDirectory();
}

void FileServer::OpenDirectory() {
  CloseDirectory();
  directoryHandle_ = std::make_unique<platform::ServedDirectory>(directory_);
  if (!directoryHandle_->IsOpen()) directoryHandle_.reset();
}

void FileServer::CloseDirectory() {
  directoryHandle_.reset();
}

void FileServer::Start() {
  for (FileSlot& s : slots_) s = FileSlot{};
  lastName_.clear();
  bytesRead_ = 0;
  status_.VTclear();
  status_.VTadd(kTitle);
  OpenDirectory();
  ScanSizes();
}

void FileServer::ScanSizes() {
  std::uint64_t largest = 0;
  if (directoryHandle_)
    directoryHandle_->ForEachRegularFile([&](const std::string& name, std::uint64_t size) {
      if (HasGcdExtension(name)) largest = std::max(largest, size);
    });
  sizeWidth_ = SizeWidthFor(largest);
}

std::optional<std::string> FileServer::OnlyCaseMatch(const std::string& name) const {
  if (!directoryHandle_) return std::nullopt;
  std::optional<std::string> found;
  int matches = 0;
  directoryHandle_->ForEachRegularFile([&](const std::string& entry, std::uint64_t) {
    if (!SameIgnoringCase(entry, name) || !ServableFileName(entry)) return;
    ++matches;
    found = entry;
  });
  if (matches != 1) return std::nullopt;
  return found;
}

void FileServer::Load(FileSlot& slot) {
  slot.size = 0;
  slot.served = 0;
  slot.status = SlotStatus::NotFound;
  slot.contents.clear();
  if (!directoryHandle_ || !ServableFileName(slot.name)) return;
  // No symbolic link is followed and nothing but a regular file is read.
  platform::ServedDirectory::ReadResult file =
      directoryHandle_->ReadRegularFile(slot.name, kMaxServedFileSize);
  if (file.status == platform::ServedDirectory::ReadStatus::Missing) {
    // The panel's names come from a platform that ignores case: a name
    // that matches exactly one file of the directory without regard to
    // case is that file.
    if (const std::optional<std::string> other = OnlyCaseMatch(slot.name))
      file = directoryHandle_->ReadRegularFile(*other, kMaxServedFileSize);
  }
  bytesRead_ += file.bytesRead;
  if (file.status == platform::ServedDirectory::ReadStatus::TooLarge) {
    slot.status = SlotStatus::TooLarge;
    return;
  }
  if (file.status != platform::ServedDirectory::ReadStatus::Read) return;
  slot.size = static_cast<std::uint32_t>(file.bytes.size());
  slot.contents = std::move(file.bytes);
  slot.status = SlotStatus::Loaded;
}

void FileServer::ShowIdentification(const FileSlot& slot) {
  if (slot.size <= kRecordOffset + firmware::kRecordSize - 1) return;
  const std::string_view record(reinterpret_cast<const char*>(slot.contents.data()) + kRecordOffset,
                                firmware::kRecordSize);
  const firmware::Identification id = firmware::IdentifyRecord(record);
  if (id.type() != firmware::kIdentified) return;
  std::string text = id.fileId;
  for (std::size_t i = 2; i < text.size(); ++i)
    if (static_cast<std::uint8_t>(text[i]) < 32) text[i] = '?';
  while (text.size() > 2 && text.back() == ' ') text.pop_back();
  std::string line = Shown(slot.name);
  if (line.size() < kNameColumn) line.resize(kNameColumn, ' ');
  status_.VTrep(line + "v" + text.substr(2));
}

std::string FileServer::ResultText(const FileSlot& slot) {
  switch (slot.status) {
    case SlotStatus::TooLarge:
      return kNoSpace;
    case SlotStatus::NotFound:
      return kNotFound;
    case SlotStatus::Loaded:
      break;
  }
  return NumStr(static_cast<std::int32_t>(slot.size), 0) + " bytes";
}

std::string FileServer::ShareText(const FileSlot& slot) const {
  std::uint64_t share = 0;
  if (slot.served > kShareFloor) share = std::uint64_t{slot.served} * 100 / slot.size;
  return NumStr(static_cast<std::int32_t>(share), 0) + "% of " +
         NumStr(static_cast<std::int32_t>(slot.size), sizeWidth_) + " bytes";
}

std::optional<ByteStr> FileServer::HandleRequest(std::span<const std::uint8_t> request) {
  const std::optional<FileRequest> req = ParseFileRequest(request);
  if (!req) return std::nullopt;

  const bool newName = req->name != lastName_;
  if (newName) {
    status_.VTadd(Shown(req->name));
    lastName_ = req->name;
  }

  auto named = std::find_if(slots_.begin(), slots_.end(), [&](const FileSlot& s) {
    return !s.name.empty() && s.name == req->name;
  });
  FileSlot* slot = nullptr;
  if (named != slots_.end()) {
    slot = &*named;
    if (newName) slot->served = 0;
  } else {
    auto free = std::find_if(slots_.begin(), slots_.end(),
                             [](const FileSlot& s) { return s.name.empty(); });
    if (free == slots_.end()) {
      status_.VTstatus(kNoSpace, 0, components::attr::kPlain);
      return NoSpaceReply();
    }
    // A slot is spent only on a file that is served: a refused, missing or
    // too large file is answered from a slot of this request alone, and
    // looked for again when it is asked for again.
    transient_ = FileSlot{};
    transient_.name = req->name;
    Load(transient_);
    if (transient_.status == SlotStatus::Loaded) {
      *free = std::move(transient_);
      transient_ = FileSlot{};
      slot = &*free;
    } else {
      slot = &transient_;
    }
  }

  if (newName) {
    ShowIdentification(*slot);
    status_.VTstatus(ResultText(*slot), 0, components::attr::kPlain);
  }

  ByteStr reply{kFileRequestMark};
  PutBe32(reply, req->offset);
  PutBe32(reply, slot->size);
  const std::uint64_t end = std::uint64_t{req->offset} + req->length;
  if (slot->size != 0 && req->offset < slot->size && req->length >= 1 &&
      req->length <= kMaxFilePiece && end <= slot->size)
    reply.Append(std::span(slot->contents).subspan(req->offset, req->length));

  if (req->length != 0 && slot->status == SlotStatus::Loaded) {
    slot->served = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{slot->served} + req->length, slot->size));
    status_.VTstatus(ShareText(*slot), 0, components::attr::kPlain);
  }
  return reply;
}

void FileServer::Serve(link::CommandExchange& ex) {
  while (!ex.StopFlag()) {
    ex.SetCountdown(kTurnCountdownMs);
    ByteStr request;
    std::uint8_t b = 0;
    while (request.size() < ByteStr::kCapacity && ex.ReadAnswerByte(b)) request.push_back(b);
    if (const std::optional<ByteStr> reply = HandleRequest(request.span())) ex.SendFrame(*reply, 0);
    ex.PollStep();
  }
}

void FileServer::Run(link::Exchange& ex) {
  Start();
  ex.Frames().SetExpectFfMarker(false);
  Serve(ex);
  CloseDirectory();
}

}  // namespace isp::isp_proto
