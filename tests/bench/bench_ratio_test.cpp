// The ratio reporter of the benchmarks: with repetitions, each side's rate is
// the median of its runs, not whichever run came last; runs that failed count
// for nothing, and the console's median line stands in when only aggregates
// are reported.
#include "bench/bench_ratio.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using BenchRun = benchmark::BenchmarkReporter::Run;

// Fills in just the fields the reporter works from. The library joins function name and time type
// with a slash, so "BM_ours" here answers to "BM_ours/real_time", the form in which printed_ratio
// asks for it.
BenchRun rate_run(const char* name, double bytes_per_second, bool failed = false)
{
    BenchRun r;
    r.run_name.function_name = name;
    r.run_name.time_type = "real_time";
    r.iterations = 1;
    r.real_accumulated_time = 1;
    r.cpu_accumulated_time = 1;
    r.error_occurred = failed;
    // A counter built without flags holds the rate itself, so 300 stays 300 and is not divided by
    // the run's time.
    r.counters["bytes_per_second"] = benchmark::Counter(bytes_per_second);
    return r;
}

// Keeps the run name of an ordinary run; only the run type and aggregate name mark it as a summary
// line, so the reporter must tell the two apart by those.
BenchRun median_line(const char* name, double bytes_per_second)
{
    BenchRun r = rate_run(name, bytes_per_second);
    r.run_type = BenchRun::RT_Aggregate;
    r.aggregate_name = "median";
    return r;
}

// What print_ratio writes for this pair after the given batches of runs.
std::string printed_ratio(const std::vector<std::vector<BenchRun>>& batches)
{
    RatioReporter reporter;
    std::ostringstream console;
    // The console table goes to a string stream, and capture begins after the runs are reported,
    // so the returned text holds only what print_ratio sends to stdout.
    reporter.SetOutputStream(&console);
    reporter.SetErrorStream(&console);
    for (const std::vector<BenchRun>& runs : batches) reporter.ReportRuns(runs);
    testing::internal::CaptureStdout();
    reporter.print_ratio("ours vs reference", "BM_ours/real_time", "BM_reference/real_time");
    return testing::internal::GetCapturedStdout();
}

TEST(BenchRatioReporter, ratio_is_of_the_median_rates_whatever_the_order_or_failures_of_the_runs)
{
    const std::string line = "ours vs reference: ratio %s (our throughput / the reference's)\n";
    auto expect = [&](const char* ratio) {
        std::string text = line;
        return text.replace(text.find("%s"), 2, ratio);
    };
    struct Case {
        const char* name;
        std::vector<std::vector<BenchRun>> batches;
        const char* ratio; // null: nothing printed
    };
    // With the slowest run last, the medians are 200 and 100, giving 2.00, where the last runs
    // would give 94 / 200 = 0.47. The even count sorts to 100, 300, 500, 900, so its median is
    // (300 + 500) / 2 = 400, and 400 / 200 = 2.00.
    const Case cases[] = {
        {"one run each",
         {{rate_run("BM_ours", 300)}, {rate_run("BM_reference", 100)}},
         "3.00"},
        {"repetitions with the slowest last",
         {{rate_run("BM_ours", 210), rate_run("BM_ours", 200), rate_run("BM_ours", 94), median_line("BM_ours", 200)},
          {rate_run("BM_reference", 95), rate_run("BM_reference", 100), rate_run("BM_reference", 200),
           median_line("BM_reference", 100)}},
         "2.00"},
        {"an even count takes the middle two",
         {{rate_run("BM_ours", 100), rate_run("BM_ours", 500), rate_run("BM_ours", 300), rate_run("BM_ours", 900)},
          {rate_run("BM_reference", 200)}},
         "2.00"},
        {"failed runs are left out",
         {{rate_run("BM_ours", 150), rate_run("BM_ours", 0, true), rate_run("BM_ours", 150)},
          {rate_run("BM_reference", 100), rate_run("BM_reference", 1e9, true)}},
         "1.50"},
        {"only the median lines, as with aggregates only",
         {{median_line("BM_ours", 330)}, {median_line("BM_reference", 110)}},
         "3.00"},
        {"a side without a good run prints nothing",
         {{rate_run("BM_ours", 150)}, {rate_run("BM_reference", 100, true)}},
         nullptr},
        {"the reference missing prints nothing", {{rate_run("BM_ours", 150)}}, nullptr},
    };
    // A null ratio becomes the empty string, so such a case fails if even a label or newline is
    // printed.
    for (const Case& c : cases)
        EXPECT_EQ(printed_ratio(c.batches), c.ratio ? expect(c.ratio) : "") << c.name;
}

} // namespace
