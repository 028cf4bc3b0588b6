#pragma once

#include <string>

namespace QVPack {

// A section type and the payload bytes that stand for a value of that type.
struct PackedValue {
    int type;
    std::string data;
};

}  // namespace QVPack
