// Verifying a directory of 9 files (64 MB) against its checksum list, beside
// running the checksum tool on the same files directly. The list check should
// cost little more than the tool runs it is made of. Runs as root on a private
// /tmp with the tool stand-in of the unit tests.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include "cksum_stand_in.h"
#include "kavo_cksum.h"
#include "klibc_proc.h"

namespace {

constexpr const char* kDir = "/tmp/cksum-bench";
constexpr size_t kFileCount = 9;
constexpr size_t kTotalBytes = 64u << 20;

std::vector<std::string> gFiles;

std::string FilePath(size_t index) {
    return std::string(kDir) + "/file" + std::to_string(index);
}

// Writes the files and their list, built entry by entry with the one-entry writer.
bool MakeDirectory() {
    if (::mkdir(kDir, 0755) != 0 || ::chdir(kDir) != 0) {
        return false;
    }
    std::string list;
    std::vector<char> bytes(kTotalBytes / kFileCount + kFileCount);
    for (size_t i = 0; i < kFileCount; ++i) {
        const size_t size = i + 1 < kFileCount
                                ? kTotalBytes / kFileCount
                                : kTotalBytes - (kFileCount - 1) * (kTotalBytes / kFileCount);
        for (size_t b = 0; b < size; ++b) {
            bytes[b] = static_cast<char>((b * 31 + i) & 0xff);
        }
        const std::string name = "file" + std::to_string(i);
        std::ofstream(name, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(size));
        if (KAVOCksumListWriteOne(name.c_str(), "entry.tmp") != 0) {
            return false;
        }
        std::ifstream entry("entry.tmp");
        std::string line;
        std::getline(entry, line);
        list += line + "\n";
        gFiles.push_back(FilePath(i));
    }
    ::unlink("entry.tmp");
    std::ofstream("checksum.kavo") << list;
    return ::chdir("/") == 0 && KAVOCksumCheckDir(kDir) == 0;
}

void BM_CheckDir(benchmark::State& state) {
    for (auto _ : state) {
        if (KAVOCksumCheckDir(kDir) != 0) {
            state.SkipWithError("list does not verify");
            break;
        }
    }
}

void BM_ToolDirect(benchmark::State& state) {
    std::array<char, 4096> chunk;
    for (auto _ : state) {
        for (const std::string& file : gFiles) {
            FILE* tool =
                KLIBCProcPopen(kavo::test::kToolPath, "r", "-o", "3", file.c_str(), nullptr);
            while (tool != nullptr && std::fread(chunk.data(), 1, chunk.size(), tool) > 0) {
            }
            if (tool == nullptr || KLIBCProcPclose(tool) != 0) {
                state.SkipWithError("tool failed");
                return;
            }
        }
    }
}

// The work happens in the tool's processes, so wall time is what counts; runs
// of both are interleaved and their medians compared, as the machine is shared.
constexpr int kRepetitions = 12;
BENCHMARK(BM_ToolDirect)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5)
    ->Repetitions(kRepetitions);
BENCHMARK(BM_CheckDir)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5)
    ->Repetitions(kRepetitions);

// Prints as usual and keeps each benchmark's median time for the ratio.
}  // namespace

int main(int argc, char** argv) {
    bench::InitializeInterleaved(argc, argv);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "cksum_bench needs root for its private /tmp\n");
        return 1;
    }
    const std::string why = kavo::test::MountCksumStandIn();
    if (!why.empty() || !MakeDirectory()) {
        std::fprintf(stderr, "setup failed: %s\n", why.c_str());
        kavo::test::UnmountCksumStandIn();
        return 1;
    }
    bench::RatioReporter reporter(bench::RatioReporter::Clock::kReal);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double tool = reporter.medians["BM_ToolDirect"];
    const double check = reporter.medians["BM_CheckDir"];
    if (tool > 0 && check > 0) {
        std::printf("median check / tool: %.3f\n", check / tool);
    }
    kavo::test::UnmountCksumStandIn();
    return 0;
}
