// Splits the time of one conversion into its phases: reading and decoding
// (or parsing), writing, and releasing what the converter holds.
//   phases unpack|pack tree|stream SOURCE DESTINATION
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "io/Files.hpp"
#include "stream/QVXMLStreamReader.hpp"
#include "stream/QVXMLStreamWriter.hpp"
#include "tree/QVXMLReader.hpp"
#include "tree/QVXMLWriter.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Converter needs a constructor that takes the source path and a save() that takes a destination
// and permissions; the constructor's work is the load figure.
template <class Converter>
void run(const char* source, const char* destination) {
    auto start = Clock::now();
    // Held by pointer so that reset() can destroy it inside a timed span, rather than at the end
    // of the scope.
    auto converter = std::make_unique<Converter>(source);
    std::printf("load     %8.3f s\n", seconds(start));
    // Restarted after the printf, so that printing does not count towards the next phase.
    start = Clock::now();
    // The lookup of the source's permissions falls within the save time.
    converter->save(destination, QVPack::outputPermissions(source));
    std::printf("save     %8.3f s\n", seconds(start));
    start = Clock::now();
    converter.reset();
    std::printf("release  %8.3f s\n", seconds(start));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: phases unpack|pack tree|stream SOURCE DESTINATION\n");
        return 2;
    }
    // Any word other than "unpack" selects packing, and any other than "tree" the streaming
    // engine.
    const bool unpack = std::strcmp(argv[1], "unpack") == 0;
    const bool tree = std::strcmp(argv[2], "tree") == 0;
    // The four conditions exclude one another, so each process times a single conversion.
    if (unpack && tree) run<QVPack::QVXMLReader>(argv[3], argv[4]);
    if (unpack && !tree) run<QVPack::QVXMLStreamReader>(argv[3], argv[4]);
    if (!unpack && tree) run<QVPack::QVXMLWriter>(argv[3], argv[4]);
    if (!unpack && !tree) run<QVPack::QVXMLStreamWriter>(argv[3], argv[4]);
    return 0;
}
