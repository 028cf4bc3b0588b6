// The messages with which packing refuses a document the packed format
// cannot hold, for the record builders of both engines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace QVPack {

inline constexpr char kKeyNotFound[] = "String key not found!";
inline constexpr char kTableOverflow[] = "String table overflow!";
inline constexpr char kTooManyChildren[] = "Too many children nodes!";

std::string nameTooLong(std::string_view name);
std::string nestedTooDeep(std::string_view element);
std::string valuesTooLarge(std::string_view section);
std::string matrixHasText(std::string_view matrix);
std::string rowHoldsElements(std::size_t row, std::string_view matrix);
std::string rowNotNumbers(std::size_t row, std::string_view matrix);
std::string attributeNeedsMark(std::string_view attribute, const char* mark);

}  // namespace QVPack
