// Arbitrary text through the classification rule, checking what every
// result must satisfy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "format/Base64.hpp"
#include "format/Classify.hpp"
#include "format/Layout.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void checkPayload(std::string_view text, const QVPack::PackedValue& value) {
    const std::size_t size = value.data.size();
    switch (value.type) {
        case QVPack::TYPE_STRING:
            require(value.data == text);
            break;
        case QVPack::TYPE_INT:
            require(size == 0 || size == 1 || size == 2 || size == 4 || size == 8);
            break;
        case QVPack::TYPE_FLOAT:
            require(size % 4 == 0 && size > 0);
            break;
        case QVPack::TYPE_BOOL:
            require((text == "true" && value.data == "\x01") || (text == "false" && value.data.empty()));
            break;
        case QVPack::TYPE_BLOB:
            require(QVPack::encodeBase64(value.data) == text);
            break;
        default:
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkPayload(text, QVPack::classifyText(text));
    std::string numbers;
    if (QVPack::appendNumberList(text, numbers)) require(numbers.size() % 4 == 0);
    return 0;
}
