#include "format/XmlErrors.hpp"

#include <stdexcept>
#include <string>

namespace QVPack {

void throwXmlParsingError() { throw std::runtime_error("XML parsing error"); }

void throwXmlTooDeep(unsigned limit, std::size_t line) {
    throw std::runtime_error("XML elements are nested deeper than " + std::to_string(limit) +
                             " levels, the limit (line " + std::to_string(line) + ")");
}

}  // namespace QVPack
