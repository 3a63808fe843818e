/*
 * Helpers shared by the benchmark mains. runBenchmarks runs the registered Google Benchmark cases
 * through a console reporter, and that reporter also copies each kept run's time and byte rate
 * into a Results. opensslSha256BytesPerSecond and peakMemoryMiB take reference figures from
 * outside the library. printRatio prints one measured figure against its reference. Call
 * runBenchmarks first, because the reporter fills the Results only while the runs are going on.
 */
#include "bench/support/reference.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>

namespace tarnwick::bench {

namespace {

struct PipeCloser {
    // pclose also waits for the openssl child to exit, and unique_ptr never calls this deleter
    // when popen returned null.
    void operator()(std::FILE* pipe) const { ::pclose(pipe); }
};

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    explicit CollectingReporter(Results& results) : results_(results) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Errored runs and the stddev and cv aggregates are dropped. Kept runs with the same
            // function name overwrite each other, so the last one reported wins.
            if (run.error_occurred || run.aggregate_name == "stddev" || run.aggregate_name == "cv") continue;
            const std::string name = run.run_name.function_name;
            // The adjusted time is in the run's own unit, and dividing by that unit's multiplier
            // gives seconds: 250 ms / 1000 = 0.25 s.
            results_.secondsPerIteration[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (const auto found = run.counters.find("bytes_per_second"); found != run.counters.end())
                results_.bytesPerSecond[name] = found->second.value;
        }
    }

private:
    Results& results_;
};

}  // namespace

double opensslSha256BytesPerSecond() {
    const std::unique_ptr<std::FILE, PipeCloser> pipe(
        ::popen("openssl speed -evp sha256 -bytes 16384 -seconds 3 2>/dev/null", "r"));
    if (!pipe) return 0;
    char line[512];
    double thousands = 0;
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        std::istringstream words(line);
        std::string type;
        std::string value;
        // A line counts only if its first word is sha256 and its second ends in k, and the last
        // such line wins; sha256 1234567.89k gives 1234567890 B/s below.
        if (words >> type >> value && type == "sha256" && !value.empty() && value.back() == 'k')
            thousands = std::stod(value.substr(0, value.size() - 1));
    }
    return thousands * 1000.0;
}

double peakMemoryMiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB.
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

Results runBenchmarks(int argc, char** argv) {
    // Initialize strips the benchmark's own flags from this local copy of argc and argv before the
    // runs start.
    benchmark::Initialize(&argc, argv);
    Results results;
    CollectingReporter reporter(results);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return results;
}

void printRatio(const std::string& name, double measured, double reference, const std::string& target) {
    std::printf("%-44s %12.4g vs %12.4g  ratio %.3f  (target %s)\n", name.c_str(), measured, reference,
                reference > 0 ? measured / reference : 0.0, target.c_str());
}

}  // namespace tarnwick::bench
