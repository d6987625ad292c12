// File transfer costs.
//
// BM_SendTurnaround sends a 64 MiB file through the real agent to the
// stand-in service, which plays a peer that acknowledges every chunk at
// once. Counters:
//   turnaround_p50_us, turnaround_p99_us
//       the peer's acknowledgement written to the next chunk read: the
//       agent's bulk reader, the transfer manager's read of 16 KiB and the
//       bulk writer, plus both socket hops and the stand-in's reader thread
//   throughput_MiBps   file size over the whole send (acceptance to last chunk)
//   bound_MiBps        what stop and wait allows at that turnaround:
//                      16 KiB per p50 turnaround
//
// BM_DurableCommit/<MiB>/<paced> times only the commit of a fully written
// part file (fsync of the file, hard link or renameat2 to the final name,
// fsync of the folder) on the file system of $TMPDIR; the writes before it
// are not timed. Paced (1): the file is written at 128 MiB/s, about what the
// send above reaches, so write-behind has the time it has in the agent;
// unpaced (0): as fast as the page cache takes it.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_session.hpp"
#include "kivo/core/json_parse.hpp"
#include "kivo/files/receive_file.hpp"
#include "kivo/testing/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kivo::protocol::BulkFrame;
namespace fs = std::filesystem;

constexpr std::uint64_t kRoute = 7;
constexpr std::size_t kChunk = 16384;
constexpr std::size_t kMiB = 1024 * 1024;

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

std::string member_text(const kivo::json::Value& value, std::string_view key) {
  const kivo::json::Value* member = value.find(key);
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

void BM_SendTurnaround(benchmark::State& state) {
  constexpr std::size_t kFileSize = 64 * kMiB;
  kivo::testing::TempDir temp;
  const fs::path source = temp.write("outbox/big.bin", std::string(kFileSize, 'f'));
  kivo::agent::e2e::AgentSession session;
  if (auto failed = session.start({.display = "",
                                   .environment = {"TMPDIR=" + temp.path().string()},
                                   .on_media_frame = {},
                                   .on_document = {}});
      !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  (void)session.command(kivo::protocol::ReplaceRoutes{1, {kivo::agent::e2e::host_route(kRoute)}});

  std::vector<double> turnarounds;
  double seconds = 0;
  for (auto _ : state) {
    auto reply = session.command(kivo::protocol::FileCommand{
        kRoute,
        kivo::protocol::FileSendCommand{source.string(), "bench", std::nullopt, std::nullopt}});
    const auto* result =
        reply && reply->envelope
            ? std::get_if<kivo::protocol::agent_msg::FileResult>(&reply->envelope->message)
            : nullptr;
    if (result == nullptr) {
      state.SkipWithError("the send was refused");
      break;
    }
    const std::string task = member_text(*result->payload.find("snapshot"), "taskId");
    const auto started = Clock::now();
    (void)session.command(kivo::protocol::FileCommand{
        kRoute, kivo::protocol::FileControlCommand{
                    *kivo::json::parse(R"({"type":"FILE_TRANSFER_ACK","clientTaskId":")" + task +
                                       R"(","serverTaskId":"recv_bench","sessionId":"bench"})")}});
    std::size_t received = 0;
    std::optional<Clock::time_point> acknowledged_at;
    while (received < kFileSize) {
      auto frame = session.service().next_bulk_frame(kivo::agent::e2e::kAgentPatience);
      const auto read_at = Clock::now();
      const auto* data = frame ? std::get_if<BulkFrame::FileData>(&frame->value) : nullptr;
      if (data == nullptr) {
        state.SkipWithError("no chunk");
        return;
      }
      if (acknowledged_at) {
        turnarounds.push_back(
            std::chrono::duration<double, std::micro>(read_at - *acknowledged_at).count());
      }
      received += data->data.size();
      const std::string ack = R"({"type":"FILE_CHUNK_ACK","sendTaskId":")" + task +
                              R"(","recvTaskId":"recv_bench","chunkIndex":)" +
                              std::to_string(data->chunk_index) + R"(,"bytesReceived":)" +
                              std::to_string(data->data.size()) + R"(,"sessionId":"bench"})";
      (void)session.service().write_bulk_frame(
          BulkFrame{BulkFrame::FileAck{kRoute, kivo::protocol::Bytes(ack.begin(), ack.end())}},
          kivo::agent::e2e::kAgentPatience);
      acknowledged_at = Clock::now();
    }
    seconds += std::chrono::duration<double>(Clock::now() - started).count();
  }
  const double p50 = percentile(turnarounds, 0.5);
  state.counters["turnaround_p50_us"] = p50;
  state.counters["turnaround_p99_us"] = percentile(turnarounds, 0.99);
  state.counters["throughput_MiBps"] = seconds > 0 ? static_cast<double>(kFileSize) *
                                                         static_cast<double>(state.iterations()) /
                                                         seconds / kMiB
                                                   : 0;
  state.counters["bound_MiBps"] = p50 > 0 ? kChunk / (p50 / 1e6) / kMiB : 0;
  (void)session.quit();
}
BENCHMARK(BM_SendTurnaround)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DurableCommit(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
  const bool paced = state.range(1) != 0;
  constexpr auto kPerMiB = std::chrono::microseconds(1'000'000 / 128);
  kivo::testing::TempDir temp;
  const fs::path folder = temp / "received";
  fs::create_directories(folder);
  const kivo::UniqueFd target(::open(folder.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  const std::vector<std::uint8_t> block(kMiB, 0x5a);
  for (auto _ : state) {
    state.PauseTiming();
    auto file = kivo::files::ReceiveFile::open(target.get(), folder, std::nullopt, "landed.bin",
                                               kivo::files::ConflictPolicy::kRename, 0);
    if (!file) {
      state.SkipWithError(file.error().display().c_str());
      break;
    }
    auto next_block = Clock::now();
    for (std::size_t written = 0; written < size; written += block.size()) {
      if (paced) {
        next_block += kPerMiB;
        std::this_thread::sleep_until(next_block);
      }
      if (!file->append(block)) {
        state.SkipWithError("write failed");
        return;
      }
    }
    kivo::files::PendingReceiveCommit commit(std::move(*file));
    state.ResumeTiming();
    auto landed = commit.finish();
    state.PauseTiming();
    if (!landed) {
      state.SkipWithError(landed.error().display().c_str());
      break;
    }
    fs::remove(*landed);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DurableCommit)
    ->Args({1, 0})
    ->Args({1024, 0})
    ->Args({1024, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
