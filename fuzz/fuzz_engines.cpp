// The streaming engine against the tree engine, in both directions: every
// input, read as a packed file and as an XML document, gives the same
// bytes from both, or the same message and place refused, with the same
// notices (and, for a document, the same count of texts that will not come
// back as written).
// Each engine's conversion in memory gives what it writes to a file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "FuzzInput.hpp"
#include "format/Failure.hpp"
#include "io/Files.hpp"
#include "io/MemoryOutput.hpp"
#include "stream/QVXMLStreamReader.hpp"
#include "stream/QVXMLStreamWriter.hpp"
#include "tree/QVXMLReader.hpp"
#include "tree/QVXMLWriter.hpp"

namespace {

struct Outcome {
    bool converted = false;
    std::string result;   // the output, or the message
    std::string notices;  // what was printed on the standard error stream
    // The place in a packed file or in an XML text that a refusal names.
    std::optional<std::size_t> offset, line, column;

    bool operator==(const Outcome& other) const {
        return converted == other.converted && result == other.result && notices == other.notices &&
               offset == other.offset && line == other.line && column == other.column;
    }
};

template <class Convert>
Outcome outcomeOf(Convert convert) {
    Outcome outcome;
    std::ostringstream notices;
    std::streambuf* const previous = std::cerr.rdbuf(notices.rdbuf());
    try {
        outcome.result = convert();
        outcome.converted = true;
    } catch (const QVPack::Failure& failure) {
        outcome.result = failure.what();
        outcome.offset = failure.detail().offset;
        outcome.line = failure.detail().line;
        outcome.column = failure.detail().column;
    } catch (const std::exception& error) {
        outcome.result = error.what();
    }
    std::cerr.rdbuf(previous);
    outcome.notices = notices.str();
    return outcome;
}

template <class Reader>
std::string unpacked(const std::string& bytes) {
    const Reader reader(QVPack::PackedImage{bytes});
    std::ostringstream xml;
    reader.write(xml);
    return xml.str();
}

// The packed image, and after it the number of texts that will not come
// back as written: the engines agree on both.
template <class Writer>
std::string packed(const std::string& text) {
    const Writer writer(QVPack::XmlText{text});
    return writer.packedImage() + "\nlost texts: " + std::to_string(writer.lostTexts());
}

void require(bool condition) {
    if (!condition) std::abort();
}

// The output file of a conversion, a file of this process's.
const std::string& outputPath() {
    static const std::string path = "/tmp/fuzz_engines-" + std::to_string(getpid()) + ".out";
    return path;
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the converter writes to a file.
template <class Converter, class Source>
std::string saved(const std::string& text) {
    const Converter converter(Source{text});
    converter.save(outputPath(), QVPack::kAnyPermissions);
    return fileBytes(outputPath());
}

template <class Reader>
std::string unpackedInMemory(const std::string& bytes) {
    const QVPack::UnpackInMemory<Reader> unpacking(bytes);
    std::string xml(unpacking.size(), '\0');
    unpacking.fill(xml.data());
    return xml;
}

template <class Writer>
std::string packedInMemory(const std::string& text) {
    std::string image = Writer(QVPack::XmlText{text}).packedImage();
    std::string bytes(image.size(), '\0');
    QVPack::fillImage(image, bytes.data());
    return bytes;
}

template <class Reader, class Writer>
void inMemoryAsToAFile(const std::string& text) {
    require(outcomeOf([&] { return unpackedInMemory<Reader>(text); }) ==
            outcomeOf([&] { return saved<Reader, QVPack::PackedImage>(text); }));
    require(outcomeOf([&] { return packedInMemory<Writer>(text); }) ==
            outcomeOf([&] { return saved<Writer, QVPack::XmlText>(text); }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = QVPackFuzz::fuzzText(data, size);
    require(outcomeOf([&] { return unpacked<QVPack::QVXMLReader>(text); }) ==
            outcomeOf([&] { return unpacked<QVPack::QVXMLStreamReader>(text); }));
    const Outcome tree = outcomeOf([&] { return packed<QVPack::QVXMLWriter>(text); });
    require(tree == outcomeOf([&] { return packed<QVPack::QVXMLStreamWriter>(text); }));
    inMemoryAsToAFile<QVPack::QVXMLReader, QVPack::QVXMLWriter>(text);
    inMemoryAsToAFile<QVPack::QVXMLStreamReader, QVPack::QVXMLStreamWriter>(text);
    return 0;
}
