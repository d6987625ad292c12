// The system-audio encoder (Opus at 48 kHz mono, 20 ms frames, configured as
// the capture runs it) on three generated signals: silence, speech-like
// (voiced syllables with pauses and fricatives) and music-like (chords with
// harmonics and drum hits). The signals are the same on every run.
//
//   bench_audio_encode [benchmark options]
//       time per 20 ms frame for each signal, and its packet bytes;
//   bench_audio_encode corpus --kind K --seconds S --out FILE
//       writes S seconds of signal K as raw 16-bit mono 48 kHz, the input
//       audio_encode_vs_opusenc.sh gives opusenc;
//   bench_audio_encode encode --in FILE
//       encodes that file frame by frame and prints
//       "frames= cpu_seconds= us_per_frame= bytes=".

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/audio/opus_encoder.hpp"
#include "kivo/audio/pcm_accumulator.hpp"

namespace {

constexpr double kRate = 48000;
using kivo::audio::kFrameSamples;

std::int16_t clamp16(double value) {
  return static_cast<std::int16_t>(std::lround(std::clamp(value, -1.0, 1.0) * 32767));
}

// Voiced syllables of about 200 ms on a gliding pitch, their harmonics
// shaped by two formants that move from syllable to syllable; a fricative
// (noise) now and then; a pause after every few syllables.
std::vector<std::int16_t> speech_like(std::size_t samples) {
  std::vector<std::int16_t> out(samples);
  std::mt19937 random(11);
  std::normal_distribution<double> noise(0, 1);
  const double formants[][2] = {{700, 1200}, {300, 2300}, {500, 1800}, {400, 900}, {600, 2600}};
  double phase = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const auto syllable = static_cast<std::size_t>(t / 0.2);
    const double in_syllable = std::fmod(t, 0.2) / 0.2;
    const bool pause = syllable % 5 == 4;
    const double pitch = 120 + 40 * std::sin(2 * std::numbers::pi * 0.7 * t);
    phase += 2 * std::numbers::pi * pitch / kRate;
    const double* formant = formants[syllable % 5];
    double voiced = 0;
    for (int h = 1; h * pitch < 4000; ++h) {
      const double f = h * pitch;
      const double gain = std::exp(-std::pow((f - formant[0]) / 150, 2)) +
                          0.6 * std::exp(-std::pow((f - formant[1]) / 250, 2)) + 0.02;
      voiced += gain * std::sin(h * phase) / h;
    }
    const double envelope = pause ? 0 : std::sin(std::numbers::pi * in_syllable);
    const double fricative = (syllable % 3 == 1 && in_syllable < 0.3) ? 0.08 * noise(random) : 0;
    out[i] = clamp16(0.35 * envelope * voiced + fricative * (pause ? 0 : 1));
  }
  return out;
}

// Three-note chords with a few harmonics each, a new chord every 500 ms, and
// a decaying noise hit on every beat.
std::vector<std::int16_t> music_like(std::size_t samples) {
  std::vector<std::int16_t> out(samples);
  std::mt19937 random(5);
  std::normal_distribution<double> noise(0, 1);
  const double roots[] = {220.0, 261.63, 196.0, 246.94};
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double root = roots[static_cast<std::size_t>(t / 0.5) % 4];
    double value = 0;
    for (const double ratio : {1.0, 1.25, 1.5}) {
      for (int h = 1; h <= 4; ++h) {
        value += 0.08 / h * std::sin(2 * std::numbers::pi * root * ratio * h * t);
      }
    }
    const double beat = std::fmod(t, 0.25);
    value += 0.3 * std::exp(-beat * 40) * noise(random);
    out[i] = clamp16(value);
  }
  return out;
}

std::vector<std::int16_t> corpus(std::string_view kind, double seconds) {
  const auto samples = static_cast<std::size_t>(seconds * kRate);
  if (kind == "speech") return speech_like(samples);
  if (kind == "music") return music_like(samples);
  return std::vector<std::int16_t>(samples, 0);
}

void encode_frames(benchmark::State& state, std::string_view kind) {
  const std::vector<std::int16_t> signal = corpus(kind, 10);
  auto encoder = kivo::audio::OpusEncoder::create();
  if (!encoder) {
    state.SkipWithError("opus encoder");
    return;
  }
  std::size_t at = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto packet = (*encoder)->encode(std::span(signal).subspan(at, kFrameSamples));
    if (!packet) {
      state.SkipWithError("encode failed");
      return;
    }
    bytes += packet->size();
    at = (at + kFrameSamples + kFrameSamples <= signal.size()) ? at + kFrameSamples : 0;
  }
  state.counters["packet_bytes"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

void BM_EncodeFrame_Silence(benchmark::State& state) {
  encode_frames(state, "silence");
}
void BM_EncodeFrame_Speech(benchmark::State& state) {
  encode_frames(state, "speech");
}
void BM_EncodeFrame_Music(benchmark::State& state) {
  encode_frames(state, "music");
}
BENCHMARK(BM_EncodeFrame_Silence)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeFrame_Speech)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeFrame_Music)->Unit(benchmark::kMicrosecond);

double cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string option(int argc, char** argv, std::string_view name, std::string fallback) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (name == argv[i]) return argv[i + 1];
  }
  return fallback;
}

int write_corpus(int argc, char** argv) {
  const std::string out = option(argc, argv, "--out", "");
  if (out.empty()) return 2;
  const auto signal = corpus(option(argc, argv, "--kind", "silence"),
                             std::stod(option(argc, argv, "--seconds", "10")));
  std::ofstream(out, std::ios::binary)
      .write(reinterpret_cast<const char*>(signal.data()),
             static_cast<std::streamsize>(signal.size() * sizeof(std::int16_t)));
  return 0;
}

int encode_file(int argc, char** argv) {
  std::ifstream in(option(argc, argv, "--in", ""), std::ios::binary);
  const std::vector<char> raw{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::int16_t> signal(raw.size() / 2);
  std::memcpy(signal.data(), raw.data(), signal.size() * 2);
  auto encoder = kivo::audio::OpusEncoder::create();
  if (!encoder) return 1;
  std::size_t frames = 0;
  std::size_t bytes = 0;
  const double begun = cpu_seconds();
  for (std::size_t at = 0; at + kFrameSamples <= signal.size(); at += kFrameSamples) {
    auto packet = (*encoder)->encode(std::span(signal).subspan(at, kFrameSamples));
    if (!packet) return 1;
    bytes += packet->size();
    ++frames;
  }
  const double spent = cpu_seconds() - begun;
  std::printf("frames=%zu cpu_seconds=%.4f us_per_frame=%.2f bytes=%zu\n", frames, spent,
              frames ? spent * 1e6 / static_cast<double>(frames) : 0.0, bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "corpus") return write_corpus(argc, argv);
  if (argc > 1 && std::string_view(argv[1]) == "encode") return encode_file(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
