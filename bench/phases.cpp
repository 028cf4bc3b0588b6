// Splits the time of one conversion into its phases: reading and decoding
// (or parsing), writing, and releasing the tree.
//   phases unpack FILE.qv OUT.xml | phases pack FILE.xml OUT.qv
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "reader/QVXMLReader.hpp"
#include "writer/QVXMLWriter.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

template <class Converter>
void run(const char* source, const char* destination) {
    auto start = Clock::now();
    auto converter = std::make_unique<Converter>(source);
    std::printf("load     %8.3f s\n", seconds(start));
    start = Clock::now();
    converter->save(destination);
    std::printf("save     %8.3f s\n", seconds(start));
    start = Clock::now();
    converter.reset();
    std::printf("release  %8.3f s\n", seconds(start));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: phases unpack|pack SOURCE DESTINATION\n");
        return 2;
    }
    if (std::strcmp(argv[1], "unpack") == 0) {
        run<QVPack::QVXMLReader>(argv[2], argv[3]);
    } else {
        run<QVPack::QVXMLWriter>(argv[2], argv[3]);
    }
    return 0;
}
