// Console output as usual, and each successful run's time per iteration in
// the unit its benchmark reports, by benchmark name, for the goal lines a
// benchmark prints after its runs.
#pragma once

#include <benchmark/benchmark.h>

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
            if (r.iterations > 0 && !r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
    }
};
