// Measures the stack that each engine and direction takes per level of
// nesting: each conversion (loading, writing to /dev/null, releasing) runs
// in a thread whose stack is filled with a pattern beforehand, and the
// stack used is the part where the pattern was overwritten. Prints the
// bytes used at two depths and the cost of one level between them; the
// per-level constants of the converters are these figures with a margin.
//   stack [SHALLOW DEEP]   (default 100 1000)
#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "format/ByteOrder.hpp"
#include "format/Layout.hpp"
#include "io/Files.hpp"
#include "stream/QVXMLStreamReader.hpp"
#include "stream/QVXMLStreamWriter.hpp"
#include "tree/QVXMLReader.hpp"
#include "tree/QVXMLWriter.hpp"

namespace {

constexpr std::size_t kStackSize = 64 << 20;
constexpr unsigned char kPattern = 0xA5;

// A chain of `levels` nested sections named a, each with one child.
std::string deepPackedFile(unsigned levels) {
    std::string image;
    QVPack::appendLittleEndian(image, QVPack::kMagic);
    image += std::string(1, '\0') + "a" + std::string(2, '\0');
    for (unsigned depth = 0; depth < levels; ++depth) {
        const std::uint32_t below = 12 * (levels - depth - 1) + 6;
        QVPack::appendLittleEndian(image, std::uint16_t{1});
        QVPack::appendLittleEndian(image, QVPack::makeDescriptor(QVPack::TYPE_STRING, 0));
        QVPack::appendLittleEndian(image, std::uint16_t{0});
        QVPack::appendLittleEndian(image, QVPack::makeDescriptor(QVPack::TYPE_SECTION, below));
    }
    QVPack::appendLittleEndian(image, std::uint16_t{0});
    QVPack::appendLittleEndian(image, QVPack::makeDescriptor(QVPack::TYPE_STRING, 0));
    return image;
}

std::string deepXml(unsigned levels) {
    std::string text;
    for (unsigned i = 0; i < levels; ++i) text += "<a>";
    for (unsigned i = 0; i < levels; ++i) text += "</a>";
    return text;
}

struct Job {
    void (*convert)(unsigned levels);
    unsigned levels;
};

template <class Converter, class Input>
void convert(Input input) {
    Converter converter(std::move(input));
    converter.save("/dev/null", QVPack::kAnyPermissions);
}

void treeUnpack(unsigned levels) { convert<QVPack::QVXMLReader>(QVPack::PackedImage{deepPackedFile(levels)}); }
void streamUnpack(unsigned levels) {
    convert<QVPack::QVXMLStreamReader>(QVPack::PackedImage{deepPackedFile(levels)});
}
void treePack(unsigned levels) { convert<QVPack::QVXMLWriter>(QVPack::XmlText{deepXml(levels)}); }
void streamPack(unsigned levels) { convert<QVPack::QVXMLStreamWriter>(QVPack::XmlText{deepXml(levels)}); }

void* run(void* job) {
    const Job& what = *static_cast<const Job*>(job);
    what.convert(what.levels);
    return nullptr;
}

// The bytes of a fresh stack that converting `levels` levels overwrites.
std::size_t stackUsed(void (*convert)(unsigned), unsigned levels) {
    void* stack = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) std::abort();
    std::memset(stack, kPattern, kStackSize);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, stack, kStackSize);
    Job job{convert, levels};
    pthread_t thread;
    if (pthread_create(&thread, &attributes, run, &job) != 0) std::abort();
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    const auto* bytes = static_cast<const unsigned char*>(stack);
    std::size_t untouched = 0;
    while (untouched < kStackSize && bytes[untouched] == kPattern) ++untouched;
    munmap(stack, kStackSize);
    return kStackSize - untouched;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned shallow = argc > 2 ? static_cast<unsigned>(std::atoi(argv[1])) : 100;
    const unsigned deep = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1000;
    const struct {
        const char* name;
        void (*convert)(unsigned);
    } cases[] = {{"unpack tree", treeUnpack}, {"unpack stream", streamUnpack},
                 {"pack tree", treePack}, {"pack stream", streamPack}};
    std::printf("%-14s %10s %10s %10s\n", "", "shallow", "deep", "per level");
    for (const auto& c : cases) {
        const std::size_t low = stackUsed(c.convert, shallow);
        const std::size_t high = stackUsed(c.convert, deep);
        const double perLevel = (static_cast<double>(high) - static_cast<double>(low)) / (deep - shallow);
        std::printf("%-14s %10zu %10zu %10.1f\n", c.name, low, high, perLevel);
    }
    return 0;
}
