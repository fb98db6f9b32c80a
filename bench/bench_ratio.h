// Ratios against a reference measured in the same benchmark program: the
// console output as usual, each run's byte rate kept, and after the runs one
// line per pair giving our throughput divided by the reference's. With
// repetitions each side counts with the median of its runs, so that one run
// slowed by other work on the machine does not decide the figure. A ratio is
// printed as a plain number, never as a rate per second.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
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
            if (r.error_occurred || it == r.counters.end()) continue;
            if (r.run_type == Run::RT_Iteration)
                m_rates[r.benchmark_name()].push_back(it->second.value);
            else if (r.aggregate_name == "median")
                m_median_lines[r.run_name.str()] = it->second.value;
        }
    }

    // ours and reference are benchmark names as reported (with "/real_time"
    // or "/manual_time" where the benchmark uses them). Nothing is printed
    // when either has no successful run.
    void print_ratio(const char* label, const char* ours, const char* reference) const
    {
        const double a = median_rate(ours), b = median_rate(reference);
        if (a < 0 || b <= 0) return;
        std::printf("%s: ratio %.2f (our throughput / the reference's)\n", label, a / b);
    }

private:
    // -1 when the benchmark has no rate. The median line stands in for the
    // runs when only aggregates were reported.
    double median_rate(const char* name) const
    {
        const auto it = m_rates.find(name);
        if (it == m_rates.end() || it->second.empty()) {
            const auto line = m_median_lines.find(name);
            return line == m_median_lines.end() ? -1 : line->second;
        }
        std::vector<double> rates = it->second;
        std::sort(rates.begin(), rates.end());
        const size_t middle = rates.size() / 2;
        return rates.size() % 2 ? rates[middle] : (rates[middle - 1] + rates[middle]) / 2;
    }

    std::map<std::string, std::vector<double>> m_rates;
    std::map<std::string, double> m_median_lines;
};
