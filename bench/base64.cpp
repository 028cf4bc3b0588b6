// Times the base64 codec of blobs: encoding (as unpack writes a blob's
// text), checking alone (as the text rule tests a text) and checking with
// decoding (as pack reads a blob), in GB/s of base64 text, on texts of the
// blob sizes of the benchmark's corpus and on one large text, with each
// kernel this processor runs.
//   base64 [MEGABYTES]
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "format/Base64.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The best of thirty timings of `work`, which handles `bytes` bytes of text.
template <class Work>
double gigabytesPerSecond(std::size_t bytes, Work work) {
    double best = 1e30;
    for (int round = 0; round < 30; ++round) {
        const auto start = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return static_cast<double>(bytes) / best / 1e9;
}

void measure(const char* label, QVPack::VectorKernel kernel, const std::vector<std::string>& blobs) {
    std::vector<std::string> texts;
    std::size_t textBytes = 0;
    for (const std::string& blob : blobs) {
        texts.push_back(QVPack::encodeBase64(blob));
        textBytes += texts.back().size();
    }
    std::string scratch(QVPack::base64Size(blobs.front().size() * 2 + 1024), '\0');
    std::size_t sink = 0;
    const double encode = gigabytesPerSecond(textBytes, [&] {
        for (const std::string& blob : blobs) {
            if (scratch.size() < QVPack::base64Size(blob.size())) scratch.resize(QVPack::base64Size(blob.size()));
            sink += static_cast<std::size_t>(QVPack::writeBase64(kernel, scratch.data(), blob) - scratch.data());
        }
    });
    const double check = gigabytesPerSecond(textBytes, [&] {
        for (const std::string& text : texts) sink += QVPack::isBlobText(kernel, text) ? 1u : 0u;
    });
    std::string bytes;
    const double decode = gigabytesPerSecond(textBytes, [&] {
        for (const std::string& text : texts) {
            bytes.clear();
            sink += QVPack::appendCanonicalBase64(kernel, text, bytes) ? bytes.size() : 0;
        }
    });
    std::printf("%-8s %-26s encode %6.2f GB/s   check %6.2f GB/s   check+decode %6.2f GB/s   (%zu)\n",
                QVPack::vectorKernelName(kernel), label, encode,
                check, decode, sink % 10);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 2;
    std::mt19937_64 random(1);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<std::size_t> size(16, 512);
    std::vector<std::string> small;
    for (std::size_t total = 0; total < megabytes << 20;) {
        std::string blob(size(random), '\0');
        for (char& c : blob) c = static_cast<char>(byte(random));
        total += blob.size();
        small.push_back(std::move(blob));
    }
    std::string large;
    for (const std::string& blob : small) large += blob;
    for (const auto kernel : {QVPack::VectorKernel::portable, QVPack::VectorKernel::sse41, QVPack::VectorKernel::avx2}) {
        if (!QVPack::runsVectorKernel(kernel)) continue;
        measure("blobs of 16 to 512 bytes", kernel, small);
        measure("one blob", kernel, {large});
    }
    return 0;
}
