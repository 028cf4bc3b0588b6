/*
 * Builds the sentences that say why a document cannot be packed; each function only returns its
 * text, leaving it to the caller to stop, and the limits are written from the format's own
 * constants, so a message follows when a limit changes.
 */
#include "packed/PackRefusals.hpp"

#include "format/Layout.hpp"
#include "format/TreeKeys.hpp"
#include "format/XmlNames.hpp"

namespace QVPack {

std::string nameTooLong(std::string_view name) {
    return "The name " + quotedName(name) + " is longer than " + std::to_string(kMaxNameLength) +
           " bytes, the most a packed file can hold";
}

std::string nestedTooDeep(std::string_view element) {
    return "The element " + quotedName(element) + " is nested deeper than " + std::to_string(kMaxNestingDepth) +
           " levels of sections, the limit";
}

std::string valuesTooLarge(std::string_view section) {
    return "The values in " + quotedName(section) + " take more than " + std::to_string(kMaxPayloadArea) +
           " bytes, the most one section can address";
}

std::string matrixHasText(std::string_view matrix) {
    return "The float matrix " + quotedName(matrix) + " has a text of its own beside its rows";
}

// `row` indexes kRowNames without a check, so the caller must pass the index of an existing matrix
// row.
std::string rowHoldsElements(std::size_t row, std::string_view matrix) {
    return "The matrix row " + std::string(kRowNames[row]) + " of " + quotedName(matrix) +
           " holds elements, which a float value cannot hold";
}

std::string rowNotNumbers(std::size_t row, std::string_view matrix) {
    return "The matrix row " + std::string(kRowNames[row]) + " of " + quotedName(matrix) +
           " does not hold a list of numbers";
}

// Worded like throwMarkedAttribute in PackedDecoder.cpp, but without a file offset; `mark` is
// appended as a C string and must not be null.
std::string attributeNeedsMark(std::string_view attribute, const char* mark) {
    return "The attribute " + quotedName(attribute) + " needs the " + mark +
           " mark to come back as it was, and only an element can carry a mark";
}

}  // namespace QVPack
