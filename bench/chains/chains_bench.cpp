// The chain rules at catalogue sizes: building the index of one client's
// records, then admission, the deletable units and a rotation plan read
// from it, at 1k to 1M records (chains of a full and 30 incrementals linked
// by guids, one record an hour). The rules as they were before the index
// run beside it at the small sizes only, being O(n^2) and worse.
#include <benchmark/benchmark.h>

#include <map>

#include "server/storage/chains.h"
#include "server/storage/retention.h"
#include "storage/chains_reference.h"

namespace floe::chains {
namespace {

std::vector<Record> catalogue(int64_t n, ChainModel model) {
  std::vector<Record> out;
  out.reserve(static_cast<size_t>(n));
  const int64_t start = 1767225600;  // 2026-01-01 UTC
  for (int64_t i = 0; i < n; i++) {
    Record r;
    r.id = i + 1;
    r.order = i;
    r.time = start + i * 3600;
    r.size = i % 31 == 0 ? 1 << 20 : 1 << 14;
    r.toguid = static_cast<uint64_t>(i + 1) * 2654435761u;
    r.fromguid = i % 31 == 0 ? 0 : out.back().toguid;
    r.incremental = r.fromguid != 0;
    r.dataset = "tank/data";
    r.location = model == ChainModel::kStandAlone ? "backup/c1/chain_" + std::to_string(i / 31) : "";
    r.model = model;
    out.push_back(std::move(r));
  }
  return out;
}

const std::vector<Record>& cached(int64_t n, ChainModel model) {
  static std::map<std::pair<int64_t, int>, std::vector<Record>> sets;
  auto& s = sets[{n, static_cast<int>(model)}];
  if (s.empty()) s = catalogue(n, model);
  return s;
}

UploadIntent incremental(const std::vector<Record>& rs) {
  UploadIntent up;
  up.dataset = "tank/data";
  up.model = rs.back().model;
  up.incremental = true;
  up.baseGuid = rs.back().toguid;
  up.estimate = 1 << 14;
  up.fullEstimate = 1 << 20;
  return up;
}

int64_t usageOf(const std::vector<Record>& rs) {
  int64_t u = 0;
  for (const auto& r : rs) u += r.size;
  return u;
}

// What one negotiation and the rotation after it cost: the index, admission
// and the deletable units.
void BM_IndexAdmitUnits(benchmark::State& state, ChainModel model) {
  const auto& rs = cached(state.range(0), model);
  int64_t usage = usageOf(rs);
  UploadIntent up = incremental(rs);
  for (auto _ : state) {
    Index index(rs);
    Admission a = index.admit(usage, usage / 2, up, 30);
    auto units = index.deletableUnits();
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(units);
  }
}

void BM_IndexBuild(benchmark::State& state) {
  const auto& rs = cached(state.range(0), ChainModel::kWholeChain);
  for (auto _ : state) {
    Index index(rs);
    benchmark::DoNotOptimize(index);
  }
}

void BM_Admit(benchmark::State& state) {
  const auto& rs = cached(state.range(0), ChainModel::kWholeChain);
  Index index(rs);
  int64_t usage = usageOf(rs);
  UploadIntent up = incremental(rs);
  Limits lim;
  lim.usage = usage;
  lim.quota = usage / 2;
  lim.maxChainLength = 30;
  lim.policy = {0, 24, 7, 4, 3};
  lim.now = rs.back().time + 3600;
  lim.floor = 7 * 86400;
  for (auto _ : state) benchmark::DoNotOptimize(index.admit(lim, up));
}

void BM_DeletableUnits(benchmark::State& state) {
  const auto& rs = cached(state.range(0), ChainModel::kWholeChain);
  Index index(rs);
  for (auto _ : state) benchmark::DoNotOptimize(index.deletableUnits());
}

void BM_PlanRotation(benchmark::State& state) {
  const auto& rs = cached(state.range(0), ChainModel::kWholeChain);
  Index index(rs);
  Limits lim;
  lim.usage = usageOf(rs);
  lim.quota = lim.usage / 2;
  lim.policy = {0, 24, 7, 4, 3};
  lim.now = rs.back().time + 3600;
  lim.floor = 7 * 86400;
  TimeZone utc;
  lim.zone = &utc;
  for (auto _ : state) benchmark::DoNotOptimize(planRotation(index, lim));
}

// The same request under the rules before the index.
void BM_ReferenceAdmitUnits(benchmark::State& state) {
  const auto& rs = cached(state.range(0), ChainModel::kWholeChain);
  int64_t usage = usageOf(rs);
  UploadIntent up = incremental(rs);
  for (auto _ : state) {
    Admission a = reference::admit(rs, usage, usage / 2, up, 30);
    auto units = reference::deletableUnits(rs);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(units);
  }
}

BENCHMARK_CAPTURE(BM_IndexAdmitUnits, whole_chain, ChainModel::kWholeChain)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IndexAdmitUnits, stand_alone, ChainModel::kStandAlone)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexBuild)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Admit)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeletableUnits)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanRotation)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceAdmitUnits)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace floe::chains

BENCHMARK_MAIN();
