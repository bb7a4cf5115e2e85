/*
 * Finds the lag at which a recording best matches a played sound, then measures the match there
 * frame by frame. The lag comes from a cross-correlation computed with FFTs over zero-padded
 * copies; the measuring pass uses the original samples, so rounding in the FFT can affect only the
 * choice of delay.
 */
#include "alignment.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace kavren::wave {

namespace {

using Complex = std::complex<double>;

// In-place iterative radix-2 FFT; `inverse` without the 1/n scale.
void fft(std::vector<Complex>& a, bool inverse) {
  // The size must be a power of two. This loop puts the elements in bit-reversed order, with j as
  // the reverse of i: for n = 8, i = 1, 2, 3 gives j = 4, 2, 6.
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    // Swapping only when i < j keeps a pair from being swapped back.
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double angle = 2 * M_PI / static_cast<double>(len) * (inverse ? 1 : -1);
    const Complex step(std::cos(angle), std::sin(angle));
    for (size_t i = 0; i < n; i += len) {
      Complex w(1);
      for (size_t k = 0; k < len / 2; ++k, w *= step) {
        const Complex u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

// The lag (0 .. recorded - 1) with the largest cross-correlation of played against recorded.
long best_lag(const std::vector<float>& played, const std::vector<float>& recorded) {
  // Padding to the combined length keeps the circular correlation from wrapping round: 3 and 5
  // samples need n = 8.
  size_t n = 1;
  while (n < played.size() + recorded.size()) n <<= 1;
  std::vector<Complex> p(n), r(n);
  std::copy(played.begin(), played.end(), p.begin());
  std::copy(recorded.begin(), recorded.end(), r.begin());
  fft(p, false);
  fft(r, false);
  for (size_t i = 0; i < n; ++i) r[i] *= std::conj(p[i]);
  fft(r, true);
  long best = 0;
  // The missing 1/n scale does not move the maximum, and on a tie the smallest lag stays.
  for (size_t lag = 0; lag < recorded.size(); ++lag)
    if (r[lag].real() > r[static_cast<size_t>(best)].real()) best = static_cast<long>(lag);
  return best;
}

}  // namespace

Alignment align(const std::vector<float>& played, const std::vector<float>& recorded, double tolerance) {
  Alignment result;
  // Leaves compared at 0, which the caller can tell from a match.
  if (played.empty() || recorded.empty()) return result;
  result.delay = best_lag(played, recorded);
  double dot = 0, energy_played = 0, energy_recorded = 0;
  for (size_t i = 0; i < played.size(); ++i) {
    const size_t at = static_cast<size_t>(result.delay) + i;
    const double got = at < recorded.size() ? recorded[at] : 0.0;  // missing frames count as silence
    const double difference = std::fabs(got - played[i]);
    dot += got * played[i];
    energy_played += static_cast<double>(played[i]) * played[i];
    energy_recorded += got * got;
    result.max_difference = std::max(result.max_difference, difference);
    if (difference > tolerance) ++result.mismatched;
  }
  result.compared = played.size();
  const double norm = std::sqrt(energy_played * energy_recorded);
  // Silence on either side makes the norm 0.
  result.correlation = norm > 0 ? dot / norm : 0;
  return result;
}

}  // namespace kavren::wave
