// Clipboard transfers at their largest, and what one poll holds the agent's
// state lock for.
//
// BM_PacketizeLargest cuts a 24 MiB data packet (one PNG entry) into its
// 61,440-byte chunks. BM_ReassembleLargest puts them back together, in order
// and in reverse; its counters give the heap it used at its peak beside the
// announced size (peak_heap_over_total; the reassembler holds one buffer of
// the total, and the whole packet is handed out at the end), and the same
// for 1-byte-aligned small pieces (BM_ReassembleSmallPieces, 4,096 pieces
// of 64 bytes: the bookkeeping per piece).
//
// BM_PollUnchanged is the poll of every maintenance tick when nothing was
// copied; BM_PollNewContent reads, encodes and cuts a fresh copy of 1 MiB of
// text and an 8 MiB PNG. Both run under the agent's state lock, so their
// time is the lock's hold time.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "kivo/clipboard/chunk_reassembler.hpp"
#include "kivo/clipboard/clipboard_sync.hpp"
#include "kivo/clipboard/packetize.hpp"
#include "kivo/clipboard/testing/fake_pasteboard.hpp"
#include "kivo/core/clock.hpp"

// Heap accounting for the peak counters: every allocation of this program
// goes through these.
namespace {
std::atomic<std::size_t> g_heap_now{0};
std::atomic<std::size_t> g_heap_peak{0};

void* counted_alloc(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  const std::size_t now = g_heap_now += malloc_usable_size(block);
  std::size_t peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return block;
}

void counted_free(void* block) noexcept {
  if (block == nullptr) return;
  g_heap_now -= malloc_usable_size(block);
  std::free(block);
}
}  // namespace

void* operator new(std::size_t size) {
  return counted_alloc(size);
}
void* operator new[](std::size_t size) {
  return counted_alloc(size);
}
void operator delete(void* block) noexcept {
  counted_free(block);
}
void operator delete[](void* block) noexcept {
  counted_free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  counted_free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  counted_free(block);
}

namespace {

using kivo::clipboard::Bytes;

// The largest data packet: one PNG entry filling 24 MiB.
Bytes largest_packet() {
  constexpr std::size_t kOverhead = 64;
  kivo::clipboard::ClipboardEntry entry{
      .name = "PNG", .data = Bytes(kivo::clipboard::kMaxPacketBytes - kOverhead)};
  for (std::size_t i = 0; i < entry.data.size(); ++i) {
    entry.data[i] = static_cast<std::uint8_t>(i * 131);
  }
  auto packet = kivo::clipboard::encode_data_packet(std::span(&entry, 1), true);
  if (!packet) std::abort();
  return std::move(*packet);
}

std::uint32_t fixed_id() {
  return 0x5eed;
}

void BM_PacketizeLargest(benchmark::State& state) {
  const Bytes packet = largest_packet();
  for (auto _ : state) {
    auto chunks = kivo::clipboard::packetize_inner_packet(packet, fixed_id);
    benchmark::DoNotOptimize(chunks);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(packet.size()));
}
BENCHMARK(BM_PacketizeLargest)->Unit(benchmark::kMillisecond);

// Feeds `chunks` (in the order given) to a fresh reassembler; the peak heap
// above what was held before, over the packet's size.
void reassemble(benchmark::State& state, const std::vector<Bytes>& chunks,
                std::size_t packet_bytes) {
  const auto clock = kivo::Clock::system();
  double peak_ratio = 0;
  for (auto _ : state) {
    const std::size_t before = g_heap_now.load();
    g_heap_peak = before;
    {
      kivo::clipboard::ClipboardChunkReassembler reassembler(clock);
      std::optional<Bytes> whole;
      for (const Bytes& chunk : chunks) {
        auto decoded = kivo::clipboard::decode_packet(chunk);
        if (!decoded) std::abort();
        auto pushed = reassembler.push(*decoded);
        if (!pushed) std::abort();
        if (*pushed) whole = std::move(*pushed);
      }
      if (!whole || whole->size() != packet_bytes) std::abort();
      benchmark::DoNotOptimize(whole);
    }
    peak_ratio =
        static_cast<double>(g_heap_peak.load() - before) / static_cast<double>(packet_bytes);
  }
  state.counters["peak_heap_over_total"] = peak_ratio;
  state.counters["pieces"] = static_cast<double>(chunks.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(packet_bytes));
}

void BM_ReassembleLargest(benchmark::State& state) {
  const Bytes packet = largest_packet();
  auto chunks = kivo::clipboard::packetize_inner_packet(packet, fixed_id);
  if (!chunks) std::abort();
  if (state.range(0) == 1) std::reverse(chunks->begin(), chunks->end());
  state.SetLabel(state.range(0) == 1 ? "reversed" : "in order");
  reassemble(state, *chunks, packet.size());
}
BENCHMARK(BM_ReassembleLargest)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A 256 KiB packet in 4,096 pieces of 64 bytes (the most pieces a transfer
// takes), every other one first: the covered ranges cannot merge until the
// second half.
void BM_ReassembleSmallPieces(benchmark::State& state) {
  constexpr std::uint32_t kPiece = 64;
  constexpr std::uint32_t kPieces = 4'096;
  Bytes packet;
  {
    kivo::clipboard::ClipboardEntry entry{.name = "PNG", .data = Bytes(kPiece * kPieces - 64)};
    auto encoded = kivo::clipboard::encode_data_packet(std::span(&entry, 1), true);
    if (!encoded) std::abort();
    packet = std::move(*encoded);
  }
  const auto total = static_cast<std::uint32_t>(packet.size());
  std::vector<Bytes> chunks;
  for (std::uint32_t pass = 0; pass < 2; ++pass) {
    for (std::uint32_t offset = pass * kPiece; offset < total; offset += 2 * kPiece) {
      const std::uint32_t length = std::min(kPiece, total - offset);
      auto chunk = kivo::clipboard::encode_chunk_packet(7, total, offset,
                                                        std::span(packet).subspan(offset, length));
      if (!chunk) std::abort();
      chunks.push_back(std::move(*chunk));
    }
  }
  reassemble(state, chunks, packet.size());
}
BENCHMARK(BM_ReassembleSmallPieces)->Unit(benchmark::kMillisecond);

struct PollFixture {
  std::shared_ptr<kivo::testing::FakePasteboard> pasteboard =
      std::make_shared<kivo::testing::FakePasteboard>();
  kivo::clipboard::ClipboardSync sync{pasteboard, kivo::Clock::system()};
  kivo::clipboard::ClipboardRouteView route{.peer_id = "peer",
                                            .connection_lease = 1,
                                            .controller = true,
                                            .clipboard_desired = true,
                                            .route_current = true};
  PollFixture() {
    if (!sync.enable_local(route, true)) std::abort();
    if (!sync.poll_local_clipboard(route)) std::abort();  // the baseline
  }
};

void BM_PollUnchanged(benchmark::State& state) {
  PollFixture fixture;
  for (auto _ : state) {
    auto outcome = fixture.sync.poll_local_clipboard(fixture.route);
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_PollUnchanged);

void BM_PollNewContent(benchmark::State& state) {
  PollFixture fixture;
  kivo::clipboard::PasteboardContent content;
  content.text = std::string(1 << 20, 'k');
  content.png = Bytes(8 << 20, 0x42);
  std::uint8_t generation = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (*content.png)[0] = ++generation;  // new content, not an echo
    fixture.pasteboard->copy(content);
    state.ResumeTiming();
    auto outcome = fixture.sync.poll_local_clipboard(fixture.route);
    if (!outcome || !outcome->packets) std::abort();
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_PollNewContent)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
