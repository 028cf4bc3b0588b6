// The streaming engine against the tree engine, in both directions: every
// input, read as a packed file and as an XML document, gives the same
// bytes from both, or the same message, with the same notices (and, for
// a document, the same count of texts that will not come back as written).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>

#include "FuzzInput.hpp"
#include "stream/QVXMLStreamReader.hpp"
#include "stream/QVXMLStreamWriter.hpp"
#include "tree/QVXMLReader.hpp"
#include "tree/QVXMLWriter.hpp"

namespace {

struct Outcome {
    bool converted = false;
    std::string result;   // the output, or the message
    std::string notices;  // what was printed on the standard error stream

    bool operator==(const Outcome& other) const {
        return converted == other.converted && result == other.result && notices == other.notices;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = QVPackFuzz::fuzzText(data, size);
    require(outcomeOf([&] { return unpacked<QVPack::QVXMLReader>(text); }) ==
            outcomeOf([&] { return unpacked<QVPack::QVXMLStreamReader>(text); }));
    const Outcome tree = outcomeOf([&] { return packed<QVPack::QVXMLWriter>(text); });
    require(tree == outcomeOf([&] { return packed<QVPack::QVXMLStreamWriter>(text); }));
    return 0;
}
