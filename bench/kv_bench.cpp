// Reading one key near the end of a 3000-line key-value file with
// KLIBCFileGetKeyValue, beside a plain std::getline reader that only looks for
// "key=" at the start of each line. The library's reader applies the whole
// grammar (comments, quotes, blanks around "=", leading "="), yet should cost
// little more than the plain one.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include "klibc_file.h"

namespace {

constexpr int kLines = 3000;
constexpr int kWantedLine = 2990;

std::string gPath;
std::string gKey;
std::string gValue;

std::string KeyOf(int line) {
    char name[32];
    std::snprintf(name, sizeof name, "setting_%04d", line);
    return name;
}

std::string ValueOf(int line) {
    return "value of setting " + std::to_string(line) + " on this appliance";
}

bool MakeFile() {
    char dir[] = "/tmp/kv-benchXXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        return false;
    }
    gPath = std::string(dir) + "/settings.conf";
    std::ofstream out(gPath);
    for (int line = 0; line < kLines; ++line) {
        out << KeyOf(line) << "=\"" << ValueOf(line) << "\"\n";
    }
    gKey = KeyOf(kWantedLine);
    gValue = ValueOf(kWantedLine);
    return static_cast<bool>(out);
}

// The plain reader: the first line starting with "key=", its value unquoted.
std::string PlainGetline(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    const std::string prefix = key + "=";
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            return line.substr(prefix.size() + 1, line.size() - prefix.size() - 2);
        }
    }
    return {};
}

void BM_PlainGetline(benchmark::State& state) {
    for (auto _ : state) {
        const std::string value = PlainGetline(gPath, gKey);
        if (value != gValue) {
            state.SkipWithError("plain reader found another value");
            break;
        }
        benchmark::DoNotOptimize(value.data());
    }
}

void BM_GetKeyValue(benchmark::State& state) {
    char value[256];
    for (auto _ : state) {
        if (KLIBCFileGetKeyValue(gPath.c_str(), gKey.c_str(), value, sizeof value, 0) <= 0 ||
            gValue != value) {
            state.SkipWithError("KLIBCFileGetKeyValue found another value");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
}

// Runs of both are interleaved and their medians compared, as the machine is shared.
constexpr int kRepetitions = 15;
BENCHMARK(BM_PlainGetline)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->Repetitions(kRepetitions);
BENCHMARK(BM_GetKeyValue)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->Repetitions(kRepetitions);

// Prints as usual and keeps each benchmark's median time for the ratio.
}  // namespace

int main(int argc, char** argv) {
    bench::InitializeInterleaved(argc, argv);
    if (!MakeFile()) {
        std::fprintf(stderr, "setup failed: cannot write the settings file\n");
        return 1;
    }
    bench::RatioReporter reporter(bench::RatioReporter::Clock::kCpu);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::filesystem::remove_all(std::filesystem::path(gPath).parent_path());
    const double plain = reporter.medians["BM_PlainGetline"];
    const double library = reporter.medians["BM_GetKeyValue"];
    if (plain > 0 && library > 0) {
        std::printf("median KLIBCFileGetKeyValue / plain getline: %.3f\n", library / plain);
    }
    return 0;
}
