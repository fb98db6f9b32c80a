// Console output as usual, and each benchmark's time per iteration in the
// unit it reports, by benchmark name, for the goal lines a benchmark prints
// after its runs. With repetitions a benchmark's time is the median of its
// runs, so that one run slowed by other work on the machine does not decide
// the figure; the median line stands in when only aggregates are reported.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

class TimeReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
                std::vector<double>& all = m_runs[r.benchmark_name()];
                all.push_back(r.GetAdjustedRealTime());
                times[r.benchmark_name()] = median(all);
            } else if (r.aggregate_name == "median" && m_runs.count(r.run_name.str()) == 0) {
                times[r.run_name.str()] = r.GetAdjustedRealTime();
            }
        }
    }

private:
    static double median(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        const size_t middle = v.size() / 2;
        return v.size() % 2 ? v[middle] : (v[middle - 1] + v[middle]) / 2;
    }

    std::map<std::string, std::vector<double>> m_runs;
};

// Initialises the benchmark library with the given number of repetitions,
// interleaved at random so that load from elsewhere on the machine spreads
// over every benchmark, unless the command line says otherwise (a later flag
// wins).
inline void bench_initialize_interleaved(int argc, char** argv, int repetitions)
{
    std::vector<char*> args(argv, argv + argc + 1); // with the closing null
    std::string count_flag = "--benchmark_repetitions=" + std::to_string(repetitions);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, {count_flag.data(), interleave});
    int count = argc + 2;
    benchmark::Initialize(&count, args.data());
}
