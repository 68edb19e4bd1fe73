#pragma once

// Shared by the benchmarks: the default flags (both sides of every ratio
// interleaved in one run, repeated), pinning to one core, and the ratio of each
// figure to its floor, printed after the table.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sched.h>

namespace benchsupport {

// Pins the calling thread, and the threads it starts while pinned (they inherit
// its mask), to the core it runs on; the former mask comes back on destruction.
// Two threads that hand work to each other then take turns on one core, as they
// do on a busy machine, instead of each running on its own idle core.
class TPinnedToOneCore final
{
public:
    TPinnedToOneCore()
    {
        pinned = sched_getaffinity(0, sizeof former, &former) == 0;
        const int cpu = sched_getcpu();
        if (pinned && cpu >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            pinned = sched_setaffinity(0, sizeof one, &one) == 0;
        }
    }
    ~TPinnedToOneCore()
    {
        if (pinned) {
            sched_setaffinity(0, sizeof former, &former);
        }
    }
    TPinnedToOneCore(const TPinnedToOneCore&) = delete;
    TPinnedToOneCore& operator=(const TPinnedToOneCore&) = delete;

private:
    cpu_set_t former{};
    bool pinned = false;
};

// One line of the ratio report: the measured benchmark against the sum of its
// floors, repetition by repetition (the n-th repetition of each, which random
// interleaving runs close together in time). Names are the function name,
// followed by "/" and the arguments when there are any.
struct TRatio
{
    enum class TKind
    {
        Time,        // measured time / floor time: lower is better
        Throughput,  // floor time / measured time: higher is better
        Difference,  // measured time - floor time, in microseconds
    };
    std::string label;
    std::string measured;
    std::vector<std::string> floors;
    TKind kind = TKind::Time;
};

// CPU time that a benchmark spends in its own process on its peer's behalf
// (an analyzer played by the benchmark), reported by it as a counter in
// milliseconds per iteration: every ratio is given once more without it.
struct TPeerCpu
{
    std::string counter;  // empty: there is none
    std::string label;    // how the third figure is named
};

// The console table, then every ratio as min / median / max over the
// repetitions, for real time and CPU time (process CPU time where the
// benchmark measures it). When only the aggregates are reported, the median
// of each benchmark stands for all of its repetitions.
class TRatioReporter final : public benchmark::ConsoleReporter
{
public:
    explicit TRatioReporter(std::vector<TRatio> pRatios, TPeerCpu pPeerCpu = {})
        : benchmark::ConsoleReporter(OO_Tabular)
        , ratios(std::move(pRatios))
        , peerCpu(std::move(pPeerCpu))
    {}

    void ReportRuns(const std::vector<Run>& pRuns) override
    {
        benchmark::ConsoleReporter::ReportRuns(pRuns);
        for (const Run& run : pRuns) {
            if (run.error_occurred) {
                continue;
            }
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                Add(measured[NameOf(run)],
                    run.real_accumulated_time / double(run.iterations),
                    run.cpu_accumulated_time / double(run.iterations),
                    run);
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
                TTimes& times = medians[NameOf(run)];
                times = {};
                Add(times, run.GetAdjustedRealTime() / unit, run.GetAdjustedCPUTime() / unit, run);
            }
        }
    }

    void Finalize() override
    {
        benchmark::ConsoleReporter::Finalize();
        std::ostream& out = GetOutputStream();
        out << "\nRatios to the floor, min / median / max over the repetitions:\n";
        for (const TRatio& ratio : ratios) {
            out << Line(ratio);
        }
        out.flush();
    }

private:
    struct TTimes
    {
        std::vector<double> real;  // seconds per iteration, one per repetition
        std::vector<double> cpu;
        std::vector<double> ownCpu;  // cpu less the peer's side
    };

    static std::string NameOf(const Run& pRun)
    {
        std::string name = pRun.run_name.function_name;
        if (!pRun.run_name.args.empty()) {
            name += '/' + pRun.run_name.args;
        }
        return name;
    }

    void Add(TTimes& pTimes, double pReal, double pCpu, const Run& pRun) const
    {
        pTimes.real.push_back(pReal);
        pTimes.cpu.push_back(pCpu);
        double peer = 0;
        if (const auto counter = pRun.counters.find(peerCpu.counter);
            !peerCpu.counter.empty() && counter != pRun.counters.end()) {
            peer = counter->second.value * 1e-3;
        }
        pTimes.ownCpu.push_back(pCpu - peer);
    }

    // The times of each repetition, or the median alone when only the
    // aggregates were reported; null when the benchmark did not run.
    const TTimes* Find(const std::string& pName) const
    {
        if (const auto entry = measured.find(pName); entry != measured.end()) {
            return &entry->second;
        }
        if (const auto entry = medians.find(pName); entry != medians.end()) {
            return &entry->second;
        }
        return nullptr;
    }

    static double Median(std::vector<double> pValues)
    {
        std::sort(pValues.begin(), pValues.end());
        const size_t middle = pValues.size() / 2;
        return pValues.size() % 2 ? pValues[middle] : (pValues[middle - 1] + pValues[middle]) / 2;
    }

    static std::string Figures(const std::vector<double>& pValues, const char* pFormat)
    {
        const auto [low, high] = std::minmax_element(pValues.begin(), pValues.end());
        char text[128];
        std::snprintf(text, sizeof text, pFormat, *low, Median(pValues), *high);
        return text;
    }

    // Per repetition: the value of the ratio for one kind of time.
    static std::vector<double> Values(const TRatio& pRatio,
                                      const std::vector<double>& pMeasured,
                                      const std::vector<const std::vector<double>*>& pFloors)
    {
        std::vector<double> values;
        for (size_t i = 0; i < pMeasured.size(); ++i) {
            double floor = 0;
            for (const auto* times : pFloors) {
                if (i >= times->size()) {
                    return values;
                }
                floor += (*times)[i];
            }
            switch (pRatio.kind) {
            case TRatio::TKind::Time:
                values.push_back(pMeasured[i] / floor);
                break;
            case TRatio::TKind::Throughput:
                values.push_back(floor / pMeasured[i]);
                break;
            case TRatio::TKind::Difference:
                values.push_back((pMeasured[i] - floor) * 1e6);
                break;
            }
        }
        return values;
    }

    std::string Line(const TRatio& pRatio) const
    {
        const TTimes* found = Find(pRatio.measured);
        if (found == nullptr) {
            return {};
        }
        std::vector<const std::vector<double>*> realFloors;
        std::vector<const std::vector<double>*> cpuFloors;
        std::vector<const std::vector<double>*> ownCpuFloors;
        for (const std::string& floor : pRatio.floors) {
            const TTimes* floorTimes = Find(floor);
            if (floorTimes == nullptr) {
                return {};
            }
            realFloors.push_back(&floorTimes->real);
            cpuFloors.push_back(&floorTimes->cpu);
            ownCpuFloors.push_back(&floorTimes->ownCpu);
        }
        const std::vector<double> real = Values(pRatio, found->real, realFloors);
        const std::vector<double> cpu = Values(pRatio, found->cpu, cpuFloors);
        if (real.empty() || cpu.empty()) {
            return {};
        }
        const char* format = pRatio.kind == TRatio::TKind::Difference ? "%.1f / %.1f / %.1f us" : "%.3f / %.3f / %.3fx";
        std::string line = "  " + pRatio.label + ": real " + Figures(real, format) + ", CPU " + Figures(cpu, format);
        if (!peerCpu.counter.empty()) {
            const std::vector<double> ownCpu = Values(pRatio, found->ownCpu, ownCpuFloors);
            if (!ownCpu.empty()) {
                line += ", CPU " + peerCpu.label + " " + Figures(ownCpu, format);
            }
        }
        return line + " (" + std::to_string(real.size()) + " repetitions)\n";
    }

    std::vector<TRatio> ratios;
    TPeerCpu peerCpu;
    std::map<std::string, TTimes> measured;
    std::map<std::string, TTimes> medians;
};

// The arguments with the defaults in front of them: random interleaving and
// five repetitions. Flags given on the command line come later and win.
inline std::vector<char*> WithDefaults(int pArgc, char** pArgv)
{
    static char interleaving[] = "--benchmark_enable_random_interleaving=true";
    static char repetitions[] = "--benchmark_repetitions=5";
    std::vector<char*> arguments{pArgv[0], interleaving, repetitions};
    arguments.insert(arguments.end(), pArgv + 1, pArgv + pArgc);
    arguments.push_back(nullptr);
    return arguments;
}

// Runs the registered benchmarks with the defaults and prints pRatios after the table.
inline int RunWithRatios(int pArgc, char** pArgv, std::vector<TRatio> pRatios, TPeerCpu pPeerCpu = {})
{
    std::vector<char*> arguments = WithDefaults(pArgc, pArgv);
    int count = int(arguments.size()) - 1;
    benchmark::Initialize(&count, arguments.data());
    TRatioReporter reporter(std::move(pRatios), std::move(pPeerCpu));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace benchsupport
