/*
 * Builds the writer settings on the first call and returns the same object afterwards.
 */
#include "reader/XmlOutput.hpp"

namespace QVPack {

const boost::property_tree::xml_parser::xml_writer_settings<std::string>& xmlWriterSettings() {
    static const boost::property_tree::xml_parser::xml_writer_settings<std::string> settings('\t', 1, "utf-8");
    return settings;
}

}  // namespace QVPack
