// The served directory on Windows: held open (without locking out renames
// or deletes of its files), listed with FindFirstFile and read with handles
// that refuse reparse points (symbolic links, junctions) and anything that
// is not a disk file.
#include <windows.h>

#include "platform/served_directory.hpp"
#include "platform/text_win32.hpp"

namespace isp::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool RegularFile(DWORD attributes) {
  return (attributes &
          (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

}  // namespace

// File names are appended to path for each lookup; dir keeps the directory open and answers
// IsOpen.
struct ServedDirectory::Impl {
  std::wstring path;  // with a trailing separator
  win32::Handle dir;
};

ServedDirectory::ServedDirectory(const std::filesystem::path& directory)
    : impl_(std::make_unique<Impl>()) {
  impl_->path = directory.wstring();
  // An empty path stays empty, because a lone separator would name the root of the current drive.
  if (!impl_->path.empty() && impl_->path.back() != L'\\' && impl_->path.back() != L'/')
    impl_->path += L'\\';
  // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS.
  impl_->dir =
      win32::Handle(::CreateFileW(impl_->path.c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

ServedDirectory::~ServedDirectory() = default;

bool ServedDirectory::IsOpen() const {
  return impl_->dir.valid();
}

void ServedDirectory::ForEachRegularFile(
    const std::function<void(const std::string&, std::uint64_t)>& each) const {
  if (!IsOpen()) return;
  WIN32_FIND_DATAW found{};
  HANDLE find = ::FindFirstFileW((impl_->path + L"*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    // In a do-while, continue still evaluates the condition, so the search moves on. The entries
    // "." and ".." drop out here as directories.
    if (!RegularFile(found.dwFileAttributes)) continue;
    // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301.
    const std::uint64_t size =
        (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    each(win32::Utf8(found.cFileName, static_cast<int>(wcslen(found.cFileName))), size);
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
}

ServedDirectory::ReadResult ServedDirectory::ReadRegularFile(const std::string& name,
                                                             std::uint64_t maxSize) const {
  ReadResult r;
  // The colon is refused as well, since it would select an alternate data stream of a file.
  if (!IsOpen() || name.find_first_of("/\\:") != std::string::npos) return r;
  // With FILE_FLAG_OPEN_REPARSE_POINT a link is opened itself instead of its target, so the
  // attribute check below sees the reparse point and refuses it.
  win32::Handle file(::CreateFileW(
      (impl_->path + win32::Wide(name)).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.valid() || ::GetFileType(file.get()) != FILE_TYPE_DISK) return r;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info) || !RegularFile(info.dwFileAttributes))
    return r;
  const std::uint64_t size =
      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > maxSize) {
    r.status = ReadStatus::TooLarge;
    return r;
  }
  std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (got < data.size()) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), data.data() + got, static_cast<DWORD>(data.size() - got), &n,
                    nullptr))
      return r;
    // The file shrank after its size was taken: what was read so far is returned as the whole
    // content.
    if (n == 0) break;
    got += n;
  }
  data.resize(got);
  r.bytesRead = got;
  LARGE_INTEGER now{};
  // Only a read that filled the limit asks for the size again. With maxSize 100, a file that grew
  // from 40 to 60 bytes meanwhile returns its first 40 as Read; one that grew from 100 to 120 is
  // TooLarge.
  if (got == maxSize && ::GetFileSizeEx(file.get(), &now) &&
      static_cast<std::uint64_t>(now.QuadPart) > maxSize) {
    r.status = ReadStatus::TooLarge;
    return r;
  }
  r.bytes = std::move(data);
  r.status = ReadStatus::Read;
  return r;
}

}  // namespace isp::platform
