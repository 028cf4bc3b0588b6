#include "format/Values.hpp"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <stdexcept>

#include "format/Base64.hpp"
#include "format/ByteOrder.hpp"
#include "format/Classify.hpp"
#include "format/Floats.hpp"
#include "format/Integers.hpp"
#include "format/Layout.hpp"
#include "format/Markers.hpp"
#include "format/XmlNames.hpp"

namespace QVPack {

TextForm integerText(std::string_view payload, TextBuffer& scratch) {
    scratch.clear();
    appendIntegerText(scratch, loadInteger(payload));
    return {scratch.view()};
}

TextForm floatText(std::string_view payload, TextBuffer& scratch) {
    scratch.clear();
    appendFloatListText(scratch, payload);
    return {scratch.view(), markFor(TYPE_FLOAT, scratch.view(), payload)};
}

// Row 2 is bytes 24 to 35 of the matrix.
std::string_view matrixRow(std::string_view payload, std::size_t row) {
    return payload.substr(row * kMatrixRowSize, kMatrixRowSize);
}

std::string_view matrixRowText(std::string_view payload, std::size_t row, TextBuffer& scratch) {
    scratch.clear();
    appendFloatListText(scratch, matrixRow(payload, row));
    return scratch.view();
}

// Every type but TYPE_INT is written as floats, so the caller must first rule out TYPE_SECTION,
// the default that means no number.
char* writeNumberText(char* out, const NumberPayload& number) {
    if (number.type == TYPE_INT) return writeIntegerText(out, loadInteger(number.payload));
    return writeFloatListText(out, number.payload);
}

// An empty payload holds no infinity or NaN either, so it has to be ruled out separately.
bool floatsNeedNoMark(std::string_view payload) { return !payload.empty() && holdsOnlyFiniteFloats(payload); }

// A row that is not a list of numbers is read by the text rule, which
// leaves out or splits up at least one of its words.
bool appendRowPayload(std::string_view text, std::string& payload, bool& comesBack) {
    const std::size_t start = payload.size();
    if (!appendNumberList(text, payload, comesBack)) {
        if (classifyTextType(text) != TYPE_FLOAT) return false;
        appendClassified(text, payload);
        comesBack = false;
    }
    // A row of other than three numbers makes the matrix a list of another
    // length, which comes back as one text and not as rows.
    if (payload.size() - start != kMatrixRowSize) comesBack = false;
    return true;
}

TextForm booleanText(std::size_t size) {
    using namespace std::string_view_literals;
    return {size != 0 ? "true"sv : "false"sv};
}

TextForm blobText(std::string_view payload, TextBuffer& scratch) {
    scratch.clear();
    scratch.end(writeBase64(scratch.room(base64Size(payload.size())), payload));
    return {scratch.view(), markFor(TYPE_BLOB, scratch.view(), payload)};
}

void printEncryptedNotice() { std::cerr << kEncryptedNotice << std::endl; }

const char* markFor(int type, std::string_view text, std::string_view payload) {
    switch (type) {
        case TYPE_STRING:
            return classifyTextType(text) != TYPE_STRING ? kStringMarker : nullptr;
        case TYPE_BLOB:
            // A blob's text is its payload's canonical base64.
            return classifyBase64Type(text) != TYPE_BLOB ? kBlobMarker : nullptr;
        case TYPE_FLOAT:
            // An empty list, an infinity or a NaN would read back as a
            // string or as fewer numbers.
            return floatsNeedNoMark(payload) ? nullptr : kFloatMarker;
        default:
            return nullptr;
    }
}

int appendMarkedValue(std::string_view element, std::string_view text, std::optional<std::string_view> comment,
                      std::string& out, bool& comesBack) {
    if (comment && *comment == kStringMarker) {
        out.append(text);
        return TYPE_STRING;
    }
    if (comment && *comment == kBlobMarker) {
        if (appendCanonicalBase64(text, out)) return TYPE_BLOB;
        throw std::runtime_error("The element " + quotedName(element) + " is marked " + kBlobMarker +
                                 " but does not hold canonical base64 text");
    }
    if (comment && *comment == kFloatMarker) {
        if (appendNumberList(text, out, comesBack)) return TYPE_FLOAT;
        throw std::runtime_error("The element " + quotedName(element) + " is marked " + kFloatMarker +
                                 " but does not hold a list of numbers");
    }
    return appendClassified(text, out, comesBack);
}

std::size_t markedValueSize(std::string_view text, std::optional<std::string_view> comment) {
    int type = TYPE_STRING;
    if (comment && *comment == kBlobMarker) {
        type = TYPE_BLOB;
    } else if (comment && *comment == kFloatMarker) {
        type = TYPE_FLOAT;
    } else if (!comment || *comment != kStringMarker) {
        type = classifyTextType(text);
    }
    switch (type) {
        case TYPE_BLOB: {
            const std::size_t padding = text.size() - text.find_last_not_of('=') - 1;
            return text.size() / 4 * 3 - std::min<std::size_t>(padding, 2);
        }
        case TYPE_FLOAT:
            // Its numbers, one a word (the text's blanks are single spaces).
            return 4 * (static_cast<std::size_t>(std::count(text.begin(), text.end(), ' ')) + 1);
        case TYPE_STRING:
            return text.size();
        default:
            return sizeof(std::uint64_t);
    }
}

}  // namespace QVPack
