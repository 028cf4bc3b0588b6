#include "format/Markers.hpp"

#include "format/Classify.hpp"
#include "format/Layout.hpp"
#include "format/ValueText.hpp"

namespace QVPack {

const char* markFor(int type, std::string_view text, std::string_view payload) {
    switch (type) {
        case TYPE_STRING:
            return classifyTextType(text) != TYPE_STRING ? kStringMarker : nullptr;
        case TYPE_BLOB:
            return classifyTextType(text) != TYPE_BLOB ? kBlobMarker : nullptr;
        case TYPE_FLOAT:
            // An empty list, an infinity or a NaN would read back as a
            // string or as fewer numbers.
            return payload.empty() || !holdsOnlyFiniteFloats(payload) ? kFloatMarker : nullptr;
        default:
            return nullptr;
    }
}

}  // namespace QVPack
