// Which memory files of a feeder the sink maps: real files, each kind a feeder could hand over.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "memfd_check.h"

namespace kavren::cmio::pipewire {
namespace {

// An open file descriptor, closed at the end of the test.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

constexpr off_t kSize = 1 << 16;

// A memfd of kSize bytes with these seals added.
int memfd(unsigned seals) {
  const int fd = memfd_create("kavren-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ftruncate(fd, kSize) != 0) return -1;
  if (seals != 0 && fcntl(fd, F_ADD_SEALS, seals) != 0) return -1;
  return fd;
}

TEST(MemfdCheck, OnlyAFileSealedAgainstShrinkingThatCoversTheRangeIsMapped) {
  struct Case {
    const char* what;
    int fd;
    uint64_t offset, length;
    const char* refusal;  // the start of the reason, or "" when it may be mapped
  };
  Fd sealed(memfd(F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL)), shrink_only(memfd(F_SEAL_SHRINK)),
      unsealed(memfd(0)), unsealable(memfd_create("kavren-test", MFD_CLOEXEC));
  ASSERT_EQ(ftruncate(unsealable.get(), kSize), 0);
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  Fd pipe_read(pipe_ends[0]), pipe_write(pipe_ends[1]);
  Fd regular(open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  ASSERT_GE(regular.get(), 0);
  ASSERT_EQ(ftruncate(regular.get(), kSize), 0);
  for (const Fd* fd : {&sealed, &shrink_only, &unsealed}) ASSERT_GE(fd->get(), 0);

  const Case cases[] = {
      {"sealed as PipeWire seals, whole", sealed.get(), 0, kSize, ""},
      {"sealed, a range inside", sealed.get(), 4096, kSize - 4096, ""},
      {"sealed against shrinking only", shrink_only.get(), 0, kSize, ""},
      {"sealed, one byte more than it holds", sealed.get(), 0, kSize + 1,
       "its memory file holds 65536 bytes, the buffer claims 65537 from byte 0"},
      {"sealed, a range past its end", sealed.get(), kSize, 1, "its memory file holds 65536 bytes"},
      {"sealed, a range whose end wraps", sealed.get(), UINT64_MAX, 2, "its memory file holds 65536 bytes"},
      {"not sealed", unsealed.get(), 0, kSize, "its memory file is not sealed against shrinking"},
      {"made without sealing", unsealable.get(), 0, kSize, "its memory file is not sealed against shrinking"},
      // Not sealable on a disk, not sealed on tmpfs: refused either way.
      {"a file in /tmp", regular.get(), 0, kSize, "its memory "},
      {"a pipe", pipe_read.get(), 0, kSize, "its memory is not a file that can be sealed"},
      {"a closed descriptor", 1 << 20, 0, kSize, "its memory file cannot be examined"},
  };
  for (const Case& c : cases) {
    const std::string refusal = check_feeder_memfd(c.fd, c.offset, c.length);
    EXPECT_EQ(refusal.rfind(c.refusal, 0), 0u) << c.what << ": " << refusal;
    if (c.refusal[0] == '\0') {
      EXPECT_EQ(refusal, "") << c.what;
    }
  }
}

// Sealed once, a file cannot be truncated under a mapping any more: the check is what it says.
TEST(MemfdCheck, AFileThatPassedCannotShrinkAfterwards) {
  Fd sealed(memfd(F_SEAL_SHRINK));
  ASSERT_GE(sealed.get(), 0);
  ASSERT_EQ(check_feeder_memfd(sealed.get(), 0, kSize), "");
  EXPECT_NE(ftruncate(sealed.get(), 0), 0);
  EXPECT_EQ(check_feeder_memfd(sealed.get(), 0, kSize), "");
}

}  // namespace
}  // namespace kavren::cmio::pipewire
