#include "tree/QVXMLReader.hpp"

#include <ostream>

#include <boost/property_tree/xml_parser.hpp>

#include "format/TreeKeys.hpp"
#include "io/Files.hpp"
#include "packed/PackedDecoder.hpp"
#include "tree/StackBudget.hpp"
#include "tree/TreeSink.hpp"

namespace QVPack {

using boost::property_tree::ptree;

namespace {

// The stack that unpacking takes, a quarter more per level than bench/stack
// measures (224 bytes a level of sections, in the XML writer and in the
// tree's destructor) and twice as much fixed.
constexpr StackCost kTreeUnpackCost{16 << 10, 280};

// One tab per level, "utf-8" in the declaration; made once per process.
const boost::property_tree::xml_parser::xml_writer_settings<std::string>& xmlWriterSettings() {
    static const boost::property_tree::xml_parser::xml_writer_settings<std::string> settings('\t', 1, "utf-8");
    return settings;
}

}  // namespace

QVXMLReader::QVXMLReader(const std::string& path) {
    const ByteImage image = readPackedImage(path);
    load(image.view());
}

QVXMLReader::QVXMLReader(PackedImage image) { load(image.bytes); }

QVXMLReader::QVXMLReader(PackedBytes image) { load(image.bytes); }

void QVXMLReader::load(std::string_view image) {
    PackedDecoder decoder(image, PackedDecoder::Notices::Print);
    // The tree is written and destroyed by the library's recursion, so it
    // may not be built deeper than the stack can take.
    const StackBudget stack = stackBudget(kTreeUnpackCost);
    decoder.limitDepth(stack.levels, stackLimitText(stack));
    ptree& root = tree_.push_back(ptree::value_type(std::string(kRootName), ptree()))->second;
    TreeSink sink(root, decoder.usableNames());
    decoder.decodeRoot(sink);
}

void QVXMLReader::write(std::ostream& out) const { boost::property_tree::write_xml(out, tree_, xmlWriterSettings()); }

void QVXMLReader::save(const std::string& path, mode_t permissions, const WriteRequests& requests) const {
    writeXmlFile(
        path, permissions, [this](std::ostream& out) { write(out); }, {}, requests);
}

}  // namespace QVPack
