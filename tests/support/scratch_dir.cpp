// Every test program linked with this file writes its temporary files into
// a directory of its own: it is made when the program starts (under
// TEST_TMPDIR, TMPDIR or /tmp), handed to ::testing::TempDir() through
// TEST_TMPDIR, and removed with everything in it when the program ends, so
// that no run leaves files behind and two runs never share a file.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

class ScratchDirectory {
 public:
  ScratchDirectory() {
    const char* base = ::getenv("TEST_TMPDIR");
    if (base == nullptr || *base == '\0') base = ::getenv("TMPDIR");
    if (base == nullptr || *base == '\0') base = "/tmp";
    std::string pattern = std::string(base) + "/isp-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    owner_ = ::getpid();
    ::setenv("TEST_TMPDIR", path_.c_str(), 1);
  }
  ~ScratchDirectory() {
    // A child process that ends normally must not take the parent's files.
    if (path_.empty() || ::getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

 private:
  std::string path_;
  pid_t owner_ = 0;
};

const ScratchDirectory scratchDirectory;

}  // namespace
