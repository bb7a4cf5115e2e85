// A host process publishing frames as fast as it can and the region's reader copying them from
// another process: every frame the reader delivers carries one frame's stamp in every pixel.
// The reader is the one the tool and the host library both compile from the layout header; this
// program needs nothing else, so it is also built for 64-bit Arm and run there (tests/arm64).
//
// The counter cannot reveal a writer that has begun, but not yet published, the frame after next
// into the buffer being copied; the writer here announces each frame before writing it (on a
// side page the region does not have), so a torn copy is excused only in exactly that case.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "frame_region.h"
#include "process.h"

namespace {

struct SidePage {
  std::atomic<uint64_t> begun{0};  // counter value of the frame the writer is writing
  std::atomic<bool> done{false};
};

struct Size {
  int32_t w, h;
};
constexpr Size kSizes[] = {{320, 240}, {256, 192}, {400, 300}, {64, 1024}};
constexpr int kFrames = 3000;

[[noreturn]] void run_writer(const std::string& name, SidePage* side) {
  std::string error;
  auto region = kavren::host::FrameRegion::attach(name, error);
  if (!region) _exit(3);
  std::vector<uint32_t> pixels(400 * 1024);
  for (int i = 0; i < kFrames; ++i) {
    const Size s = kSizes[i % 4];
    const uint64_t next = kavren::shm::load_seq(region->region()) + 1;
    std::fill_n(pixels.begin(), static_cast<size_t>(s.w) * s.h, static_cast<uint32_t>(next));
    side->begun.store(next);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!region->publish(pixels.data(), s.w, s.h, static_cast<size_t>(s.w) * 4)) _exit(4);
  }
  side->done.store(true);
  _exit(0);
}

bool stamped(const std::vector<uint32_t>& px, size_t count, uint32_t stamp) {
  return std::all_of(px.begin(), px.begin() + static_cast<std::ptrdiff_t>(count),
                     [stamp](uint32_t v) { return v == stamp; });
}

// The writer process, killed and reaped when the test leaves early.
class Writer {
 public:
  explicit Writer(pid_t pid) : pid_(pid) {}
  ~Writer() {
    if (ended()) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  // Whether it has ended (reaped then); never waits.
  bool ended() {
    if (!ended_ && waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return ended_;
  }
  bool exited_with_0() const { return ended_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

 private:
  pid_t pid_;
  bool ended_ = false;
  int status_ = 0;
};

TEST(ShmStress, DeliveredFramesAreIntactAcrossProcesses) {
  const std::string name = kavren::test::unique_shm_name("stress");
  const kavren::test::ShmCleanup cleanup(name);
  std::string error;
  auto host = kavren::host::FrameRegion::create(name, 30, error);
  ASSERT_NE(host, nullptr) << error;

  void* page = mmap(nullptr, sizeof(SidePage), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                    -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  auto* side = new (page) SidePage;

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) run_writer(name, side);
  Writer writer(pid);

  // Reads until a pass after the writer ended, however it ended; a writer that never ends is
  // given a generous deadline (qemu-user runs it slowly).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  std::vector<uint32_t> dst(400 * 1024);
  uint64_t last = 0;
  int delivered = 0, discarded = 0, excused = 0, torn = 0;
  bool final_pass = false;
  for (;;) {
    const bool writer_ended = writer.ended();
    while (auto frame = host->poll()) {
      ASSERT_TRUE(frame->valid);
      last = frame->seq;
      if (!host->copy(*frame, dst.data(), static_cast<size_t>(frame->width) * 4)) {
        ++discarded;
        continue;
      }
      std::atomic_thread_fence(std::memory_order_seq_cst);
      const uint64_t begun = side->begun.load();
      const size_t count = static_cast<size_t>(frame->width) * frame->height;
      if (stamped(dst, count, static_cast<uint32_t>(frame->seq))) {
        ++delivered;
      } else if (begun >= frame->seq + 2) {
        ++excused;
      } else {
        ++torn;
      }
    }
    if (final_pass) break;
    final_pass = writer_ended;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer did not end";
  }

  EXPECT_TRUE(writer.exited_with_0());
  EXPECT_TRUE(side->done.load());
  EXPECT_EQ(torn, 0);
  EXPECT_GT(delivered, 0);
  EXPECT_EQ(last, static_cast<uint64_t>(kFrames));  // the reader ends on the last frame
  std::printf("delivered %d, discarded %d, excused %d of %d published\n", delivered, discarded,
              excused, kFrames);
  munmap(page, sizeof(SidePage));
}

}  // namespace
