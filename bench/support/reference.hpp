#pragma once
#include <benchmark/benchmark.h>

#include <map>
#include <string>

namespace tarnwick::bench {

// Bytes per second of `openssl speed -evp sha256` at 16 KiB blocks on one core: the
// reference that hashing code is measured against. Zero if openssl cannot be run.
double opensslSha256BytesPerSecond();

// Peak resident memory of this process so far, in MiB.
double peakMemoryMiB();

// Runs the registered benchmarks and keeps each run's mean seconds per iteration and its
// bytes per second, by benchmark name, for the ratio lines printed afterwards.
struct Results {
    std::map<std::string, double> secondsPerIteration;
    std::map<std::string, double> bytesPerSecond;

    // Zero for a benchmark that did not run (filtered out, or failed).
    [[nodiscard]] double seconds(const std::string& name) const { return valueOr0(secondsPerIteration, name); }
    [[nodiscard]] double rate(const std::string& name) const { return valueOr0(bytesPerSecond, name); }

private:
    static double valueOr0(const std::map<std::string, double>& values, const std::string& name) {
        const auto found = values.find(name);
        return found == values.end() ? 0.0 : found->second;
    }
};
Results runBenchmarks(int argc, char** argv);

// "name: measured / reference = ratio (target ...)" on standard output.
void printRatio(const std::string& name, double measured, double reference, const std::string& target);

}  // namespace tarnwick::bench
