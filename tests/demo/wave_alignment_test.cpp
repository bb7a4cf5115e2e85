// Finding a played sound in its recording: the delay, and every frame that did not come back.
#include "alignment.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kavren::wave {
namespace {

std::vector<float> chirp(size_t n) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<float>(0.5 * std::sin(0.00002 * static_cast<double>(i * i)));
  return s;
}

std::vector<float> recorded_after(const std::vector<float>& played, size_t delay, size_t tail) {
  std::vector<float> r(delay, 0.0f);
  r.insert(r.end(), played.begin(), played.end());
  r.insert(r.end(), tail, 0.0f);
  return r;
}

TEST(WaveAlignment, FindsTheDelayAndAnExactMatch) {
  const auto played = chirp(20000);
  for (size_t delay : {0u, 1u, 1024u, 3000u}) {
    const Alignment a = align(played, recorded_after(played, delay, 500), 1e-6);
    EXPECT_EQ(a.delay, static_cast<long>(delay));
    EXPECT_EQ(a.mismatched, 0u);
    EXPECT_NEAR(a.correlation, 1.0, 1e-9);
  }
}

TEST(WaveAlignment, CountsChangedAndMissingFrames) {
  const auto played = chirp(20000);
  auto recorded = recorded_after(played, 700, 0);
  recorded[700 + 5000] += 0.25f;  // one corrupted frame
  recorded.resize(recorded.size() - 10);  // the last ten frames never came back
  const Alignment a = align(played, recorded, 1e-6);
  EXPECT_EQ(a.delay, 700);
  EXPECT_EQ(a.mismatched, 11u);
  EXPECT_LT(a.correlation, 1.0);
}

TEST(WaveAlignment, EmptyInputComparesNothing) {
  EXPECT_EQ(align({}, chirp(100), 1e-6).compared, 0u);
  EXPECT_EQ(align(chirp(100), {}, 1e-6).compared, 0u);
}

}  // namespace
}  // namespace kavren::wave
