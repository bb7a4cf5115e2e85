// kavren_wave_compare: finds a played sound in a recording of it and tells how exactly it came
// back. Prints one JSON line: the delay in frames and milliseconds, the normalised correlation,
// the frames compared and mismatched, and "match" (true when every frame matches within the
// tolerance); optionally saves a picture of both waveforms. Exit 0 on a match, 1 otherwise, 2 for
// unreadable input.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "alignment.h"
#include "wav_file.h"
#include "waveform_png.h"

using namespace kavren::wave;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: kavren_wave_compare PLAYED.wav RECORDED.wav [--png PATH] [--tolerance T]\n", stderr);
    return 2;
  }
  std::string png;
  double tolerance = 1e-6;  // float samples come back bit for bit; leave room for the last bit only
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--png") png = argv[i + 1];
    else if (std::string(argv[i]) == "--tolerance") tolerance = std::atof(argv[i + 1]);
  }
  Sound played, recorded;
  std::string error;
  if (!read_wav(argv[1], played, error) || !read_wav(argv[2], recorded, error)) {
    std::fprintf(stderr, "kavren_wave_compare: %s\n", error.c_str());
    return 2;
  }
  if (played.rate != recorded.rate) {
    std::fprintf(stderr, "kavren_wave_compare: the rates differ (%d and %d)\n", played.rate, recorded.rate);
    return 2;
  }
  const Alignment a = align(played.first_channel, recorded.first_channel, tolerance);
  const bool match = a.compared > 0 && a.mismatched == 0;
  nlohmann::json out = {{"delay_frames", a.delay},
                        {"delay_ms", 1000.0 * static_cast<double>(a.delay) / played.rate},
                        {"correlation", a.correlation},
                        {"compared", a.compared},
                        {"mismatched", a.mismatched},
                        {"max_difference", a.max_difference},
                        {"match", match}};
  std::printf("%s\n", out.dump().c_str());
  if (!png.empty() && !save_waveforms_png(png, played.first_channel, recorded.first_channel, a.delay, played.rate))
    std::fprintf(stderr, "kavren_wave_compare: cannot write %s\n", png.c_str());
  return match ? 0 : 1;
}
