// Ratios against a reference measured in the same benchmark program: the
// console output as usual, each run's byte rate kept, and after the runs one
// line per pair giving our throughput divided by the reference's. A ratio is
// printed as a plain number, never as a rate per second.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            const auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) m_rates[r.benchmark_name()] = it->second.value;
        }
    }

    // ours and reference are benchmark names as reported (with "/real_time"
    // or "/manual_time" where the benchmark uses them). Nothing is printed
    // when either did not run.
    void print_ratio(const char* label, const char* ours, const char* reference) const
    {
        const auto a = m_rates.find(ours), b = m_rates.find(reference);
        if (a == m_rates.end() || b == m_rates.end() || b->second <= 0) return;
        std::printf("%s: ratio %.2f (our throughput / the reference's)\n", label, a->second / b->second);
    }

private:
    std::map<std::string, double> m_rates;
};
