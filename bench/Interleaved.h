// Two ways of doing the same work measured against each other in one
// process: each benchmark iteration is one round of `roundSize` operations
// on each side, the side that goes first alternating from round to round,
// so that both see the same machine, caches and peer state.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace kz::bench_support {

// The names of the counters: "<subject>_us" and "<reference>_us" (time per
// operation of each side), "<subject>_cpu_us" and "<reference>_cpu_us"
// (the thread's processor time per operation of each side: on a loaded
// machine it tells what a side spends itself from what it waits for),
// "ratio_min" and "ratio_median" (per-round ratio subject / reference).
struct TInterleavedNames {
  std::string Subject;
  std::string Reference;
  // Why a round that returned false is skipped.
  std::string Failure;
};

// `subjectRound` and `referenceRound` run that many operations and return
// false when one went wrong.
template <class SubjectRound, class ReferenceRound>
void CompareInterleaved(benchmark::State& state, const TInterleavedNames& names, int roundSize,
                        SubjectRound&& subjectRound, ReferenceRound&& referenceRound) {
  using TClock = std::chrono::steady_clock;
  const auto threadSeconds = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
  };
  const auto timed = [roundSize, &threadSeconds](auto& round, double& seconds, double& processorTotal) {
    const TClock::time_point start = TClock::now();
    const double processorStart = threadSeconds();
    const bool right = round(roundSize);
    processorTotal += threadSeconds() - processorStart;
    seconds = std::chrono::duration<double>(TClock::now() - start).count();
    return right;
  };
  std::vector<double> ratios;
  double subjectTotal = 0, referenceTotal = 0;
  double subjectProcessor = 0, referenceProcessor = 0;
  for (auto _ : state) {
    double subjectSeconds = 0, referenceSeconds = 0;
    const bool subjectFirst = ratios.size() % 2 == 0;
    const auto subject = [&] { return timed(subjectRound, subjectSeconds, subjectProcessor); };
    const auto reference = [&] { return timed(referenceRound, referenceSeconds, referenceProcessor); };
    const bool right = subjectFirst ? subject() && reference() : reference() && subject();
    if (!right) {
      state.SkipWithError(names.Failure.c_str());
      return;
    }
    subjectTotal += subjectSeconds;
    referenceTotal += referenceSeconds;
    ratios.push_back(subjectSeconds / referenceSeconds);
  }
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  const double operations = static_cast<double>(ratios.size()) * roundSize;
  state.counters[names.Subject + "_us"] = subjectTotal / operations * 1e6;
  state.counters[names.Reference + "_us"] = referenceTotal / operations * 1e6;
  state.counters[names.Subject + "_cpu_us"] = subjectProcessor / operations * 1e6;
  state.counters[names.Reference + "_cpu_us"] = referenceProcessor / operations * 1e6;
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.SetItemsProcessed(static_cast<int64_t>(operations) * 2);
}

}  // namespace kz::bench_support
