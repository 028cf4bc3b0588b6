// The settings both unpacking engines write XML text with.
#pragma once

#include <string>

#include <boost/property_tree/detail/xml_parser_writer_settings.hpp>

namespace QVPack {

// One tab per level, "utf-8" in the declaration; made once per process.
const boost::property_tree::xml_parser::xml_writer_settings<std::string>& xmlWriterSettings();

}  // namespace QVPack
