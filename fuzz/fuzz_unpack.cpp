// Arbitrary bytes as a packed file: the reader either refuses them with a
// std::runtime_error or produces a tree that the XML writer can write. A
// file it takes also gives its notes, and packing it over itself, as pack
// does over the packed file it replaces, keeps it byte for byte.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "packed/PreviousFile.hpp"
#include "packed/UnpackNotes.hpp"
#include "stream/QVXMLStreamReader.hpp"
#include "tree/QVXMLReader.hpp"

namespace {

// The previous file of a pack over the input, a file of this process's.
const std::string& previousPath() {
    static const std::string path = "/tmp/fuzz_unpack-" + std::to_string(getpid()) + ".qv";
    return path;
}

void packOverItself(const std::string& image) {
    std::ofstream(previousPath(), std::ios::binary | std::ios::trunc) << image;
    std::vector<QVPack::Note> notes;
    const QVPack::PackChecks checks{&previousPath(), true, &notes};
    if (QVPack::checkedImage(image, checks) != image) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Encrypted sections print a notice per section; keep the fuzzer quiet.
    std::cerr.setstate(std::ios::badbit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string image(reinterpret_cast<const char*>(data), size);
    try {
        const QVPack::QVXMLReader reader(QVPack::PackedImage{image});
        std::ostringstream xml;
        reader.write(xml);
    } catch (const std::runtime_error&) {
        return 0;
    }
    // What the streaming engine's writing says has no notes has none.
    QVPack::QVXMLStreamReader streamed(QVPack::PackedBytes{image});
    streamed.watchNotes();
    std::ostringstream text;
    streamed.write(text);
    if (!streamed.mayHaveNotes() && !QVPack::unpackNotes(image).empty()) std::abort();
    packOverItself(image);
    return 0;
}
