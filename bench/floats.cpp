// Times the text of float lists, as unpack writes it, with each kernel
// this processor runs: lists of 3 and of 16 floats (the rows, positions
// and value lists of the benchmark's corpus) of magnitudes below 100, and
// one long list, in nanoseconds per float. A kernel named runs alone (to
// count its instructions under callgrind, say).
//   floats [FLOATS [portable|sse4.1|avx2]]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "format/Floats.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string payloadOf(std::mt19937& draw, std::size_t count, float range) {
    std::uniform_real_distribution<float> value(-range, range);
    std::string payload(count * QVPack::kFloatSize, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        const float number = value(draw);
        std::memcpy(&payload[i * QVPack::kFloatSize], &number, sizeof number);
    }
    return payload;
}

// The best of twenty timings of writing every list, per float.
double nanosecondsPerFloat(QVPack::VectorKernel kernel, const std::vector<std::string>& lists, std::size_t floats) {
    std::size_t room = 0;
    for (const std::string& list : lists) room = std::max(room, QVPack::floatListTextRoom(list.size()));
    std::string text(room, '\0');
    double best = 1e30;
    std::size_t sink = 0;
    for (int round = 0; round < 20; ++round) {
        const auto start = Clock::now();
        for (const std::string& list : lists) {
            sink += static_cast<std::size_t>(QVPack::writeFloatListText(kernel, text.data(), list) - text.data());
        }
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    if (sink == 0) std::printf("nothing written\n");
    return best * 1e9 / static_cast<double>(floats);
}

const char* onlyKernel = nullptr;

bool measured(QVPack::VectorKernel kernel) {
    const char* name = QVPack::vectorKernelName(kernel);
    return QVPack::runsVectorKernel(kernel) && (onlyKernel == nullptr || std::strcmp(onlyKernel, name) == 0);
}

void measure(const char* label, const std::vector<std::string>& lists) {
    std::size_t floats = 0;
    for (const std::string& list : lists) floats += list.size() / QVPack::kFloatSize;
    std::printf("%-22s", label);
    for (const auto kernel : {QVPack::VectorKernel::portable, QVPack::VectorKernel::sse41, QVPack::VectorKernel::avx2}) {
        if (measured(kernel)) std::printf("  %6.2f", nanosecondsPerFloat(kernel, lists, floats));
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t floats = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
    if (argc > 2) onlyKernel = argv[2];
    std::mt19937 draw(1);
    std::printf("%-22s  %6s  %6s  %6s   (ns per float)\n", "", "portable", "sse4.1", "avx2");
    for (const std::size_t size : {std::size_t{3}, std::size_t{16}}) {
        std::vector<std::string> lists;
        for (std::size_t i = 0; i < floats / size; ++i) lists.push_back(payloadOf(draw, size, 100));
        measure(size == 3 ? "lists of 3" : "lists of 16", lists);
    }
    measure("one long list", {payloadOf(draw, floats, 100)});
    measure("one long list, 1e6", {payloadOf(draw, floats, 1e6f)});
}
