// Arbitrary text through the classification rule, checking what every
// result must satisfy.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "format/Base64.hpp"
#include "format/ByteOrder.hpp"
#include "format/Classify.hpp"
#include "format/Decimals.hpp"
#include "format/Floats.hpp"
#include "format/Integers.hpp"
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
            require(QVPack::isIntegerSize(size));
            break;
        case QVPack::TYPE_FLOAT:
            require(size % QVPack::kFloatSize == 0 && size > 0);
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

// The short path of number reading gives what the full conversion gives.
void checkDecimal(std::string_view text) {
    double expected = 0;
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(text.data(), last, expected, std::chars_format::general);
    const bool whole = ec == std::errc() && end == last && !text.empty() && text.front() != '-';
    const auto read = QVPack::readDecimal(text);
    if (!whole || !read) return;
    require(std::memcmp(&*read, &expected, sizeof expected) == 0);
}

// A number of a list packs to the float nearest the double nearest it,
// whichever way it is read. Beyond the float range a plain conversion to
// float is not defined: such numbers are left to the tests.
void checkFloat(std::string_view text) {
    double nearest = 0;
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(text.data(), last, nearest, std::chars_format::general);
    if (ec != std::errc() || end != last || text.empty() || !(std::fabs(nearest) <= FLT_MAX)) return;
    std::string payload;
    require(QVPack::appendNumberList(text, payload) && payload.size() == QVPack::kFloatSize);
    const float single = static_cast<float>(nearest);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &single, sizeof bits);
    require(QVPack::loadLittleEndian<std::uint32_t>(payload.data()) == bits);
}

// The input as a blob's payload: its base64 text reads back as the same
// bytes, and the shortcut for a blob's own text agrees with the full rule.
void checkBlobText(std::string_view bytes) {
    const std::string text = QVPack::encodeBase64(bytes);
    require(QVPack::isBlobText(text));
    require(QVPack::decodeCanonicalBase64(text) == std::string(bytes));
    require(QVPack::classifyBase64Type(text) == QVPack::classifyTextType(text));
}

// Every kernel of the codec this processor runs gives what the portable
// code gives: on the input as bytes to encode, on the input as a text, and
// on the input's base64 with one character changed, at a place and to a
// byte the input's first bytes choose.
void checkKernels(std::string_view bytes) {
    using QVPack::VectorKernel;
    std::string text(QVPack::base64Size(bytes.size()), '\0');
    QVPack::writeBase64(VectorKernel::portable, text.data(), bytes);
    std::string changed = text;
    if (bytes.size() >= 2) changed[static_cast<unsigned char>(bytes[0]) * 257u % changed.size()] = bytes[1];
    for (const VectorKernel kernel : {VectorKernel::sse41, VectorKernel::avx2}) {
        if (!QVPack::runsVectorKernel(kernel)) continue;
        std::string written(text.size(), '\0');
        require(QVPack::writeBase64(kernel, written.data(), bytes) == written.data() + written.size());
        require(written == text);
        for (const std::string_view candidate : {bytes, std::string_view(text), std::string_view(changed)}) {
            std::string expected = "kept";
            std::string decoded = "kept";
            const bool valid = QVPack::appendCanonicalBase64(VectorKernel::portable, candidate, expected);
            require(QVPack::appendCanonicalBase64(kernel, candidate, decoded) == valid && decoded == expected);
            require(QVPack::isBlobText(kernel, candidate) == valid);
            require(QVPack::isBlobText(VectorKernel::portable, candidate) == valid);
        }
    }
}

// The input as a float payload: every kernel of float texts this
// processor runs writes what the portable code writes, and that is the
// "C" library's fixed-point text of each finite float, six decimals.
void checkFloatKernels(std::string_view payload) {
    using QVPack::VectorKernel;
    std::string text(QVPack::floatListTextRoom(payload.size()), '\0');
    const std::string_view expected(text.data(), static_cast<std::size_t>(
        QVPack::writeFloatListText(VectorKernel::portable, text.data(), payload) - text.data()));
    for (const VectorKernel kernel : {VectorKernel::sse41, VectorKernel::avx2}) {
        if (!QVPack::runsVectorKernel(kernel)) continue;
        std::string written(text.size(), '\0');
        const char* end = QVPack::writeFloatListText(kernel, written.data(), payload);
        require(std::string_view(written.data(), static_cast<std::size_t>(end - written.data())) == expected);
    }
    std::string printed;
    for (std::size_t at = 0; at + QVPack::kFloatSize <= payload.size(); at += QVPack::kFloatSize) {
        const auto bits = QVPack::loadLittleEndian<std::uint32_t>(payload.data() + at);
        float value = 0;
        std::memcpy(&value, &bits, sizeof value);
        char number[64];
        const int length = std::isnan(value) ? std::snprintf(number, sizeof number, "nan")
                                             : std::snprintf(number, sizeof number, "%.6f", static_cast<double>(value));
        if (!printed.empty()) printed += ' ';
        printed.append(number, static_cast<std::size_t>(length));
    }
    if (printed.find("nan") == std::string::npos) require(printed == expected);
}

// The rule's type without its payload, and a string's in one pass with
// its entities, agree with the full rule and with the text's characters.
void checkStringClass(std::string_view text, int type) {
    require(QVPack::classifyTextType(text) == type);
    const QVPack::StringClass kind = QVPack::classifyString(text);
    require(kind.type == type);
    const bool markup = text.find_first_of("<>&\"'") != std::string_view::npos;
    const bool spaces = text.find_first_not_of(' ') == std::string_view::npos;
    require(kind.needsEntities == (markup || spaces));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const QVPack::PackedValue value = QVPack::classifyText(text);
    checkPayload(text, value);
    checkStringClass(text, value.type);
    checkDecimal(text);
    checkFloat(text);
    checkBlobText(text);
    checkKernels(text);
    checkFloatKernels(text);
    std::string numbers;
    if (QVPack::appendNumberList(text, numbers)) require(numbers.size() % QVPack::kFloatSize == 0);
    return 0;
}
