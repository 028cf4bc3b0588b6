// The rules of each section type between its payload and its text in the
// XML form, both directions side by side: the text that unpacking writes
// for a payload, with the comment that keeps its type where the text alone
// would read as another, and the value that packing makes of a text and
// its comment. Both engines use these rules and no others.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "format/Classify.hpp"
#include "format/Floats.hpp"
#include "format/Integers.hpp"
#include "format/Layout.hpp"
#include "format/Markers.hpp"
#include "format/PackedValue.hpp"
#include "format/TreeKeys.hpp"
#include "io/TextBuffer.hpp"

namespace QVPack {

// The text of one value and the mark (the text of the comment beside it)
// that keeps its type, or nullptr when the text alone reads back as the
// same value; and whether the XML writer writes entities in the text: a
// markup character in it, or nothing but spaces. Only a string's text
// can need them; the texts of numbers, booleans and base64 never do.
// `plainString` is a string's text that is plain (format/PlainText), which
// unpacking's notes need not look at again.
struct TextForm {
    std::string_view text;
    const char* mark = nullptr;
    bool needsEntities = false;
    bool plainString = false;
};

// TYPE_STRING: the payload is the text. Marked QV_String when the text
// reads as a number, a boolean or base64; packed as the text unchanged
// under that mark, by the text rule (classifyText) without it. Inline:
// unpacking writes most strings straight from their form.
inline TextForm stringText(std::string_view payload) {
    const StringClass kind = classifyString(payload);
    return {payload, kind.type != TYPE_STRING ? kStringMarker : nullptr, kind.needsEntities, kind.plain};
}

// TYPE_INT: 0, 1, 2, 4 or 8 bytes of little-endian two's complement; the
// text is the decimal value. Packed by the text rule, in the fewest bytes.
TextForm integerText(std::string_view payload, TextBuffer& scratch);

// TYPE_FLOAT: binary32 numbers, four bytes each; the text is the numbers
// with six decimals, separated by single spaces. Marked QV_Float when it
// is empty or holds an infinity or a NaN. Twelve numbers are a matrix of
// four rows of three, each row a child "row0" to "row3" with no mark.
constexpr std::size_t kMatrixSize = 48;
constexpr std::size_t kMatrixRowSize = 12;
TextForm floatText(std::string_view payload, TextBuffer& scratch);
std::string_view matrixRow(std::string_view payload, std::size_t row);
std::string_view matrixRowText(std::string_view payload, std::size_t row, TextBuffer& scratch);
// Appends the payload of one matrix row's text; false when it is not a
// list of numbers ("inf", "nan" and the like included). Clears
// `comesBack` as appendMarkedValue does.
bool appendRowPayload(std::string_view text, std::string& payload, bool& comesBack);

// A number whose text needs no mark: an integer payload, or a float
// payload of at least one number, none of them an infinity or a NaN. A
// writer writes its text straight into its output, into room of
// numberTextRoom() bytes, instead of through a scratch text.
struct NumberPayload {
    std::string_view payload;
    int type = TYPE_SECTION;  // TYPE_INT or TYPE_FLOAT; TYPE_SECTION for no number
};
inline std::size_t numberTextRoom(const NumberPayload& number) {
    return number.type == TYPE_INT ? kIntegerTextRoom : floatListTextRoom(number.payload.size());
}
char* writeNumberText(char* out, const NumberPayload& number);
// Whether a float payload's text needs no mark.
bool floatsNeedNoMark(std::string_view payload);

// TYPE_BOOL: empty for false, one byte 01 for true; any other payload is
// true. The text is "true" or "false".
TextForm booleanText(std::size_t size);

// TYPE_BLOB: raw bytes; the text is their base64. Marked QV_Blob when the
// base64 reads as an integer or a boolean, or is empty.
TextForm blobText(std::string_view payload, TextBuffer& scratch);

// TYPE_ENCRYPTED_BLOB: bytes this library cannot decode; the text is a
// placeholder (which packs back as a string), and unpacking prints a
// notice on the standard error stream for each.
constexpr char kEncryptedText[] = "TYPE_ENCRYPTED_BLOB is (yet) unsupported!";
constexpr char kEncryptedNotice[] = "unsupported section TYPE_ENCRYPTED_BLOB!";
void printEncryptedNotice();

// The mark a value needs so that its text packs back as the same type and
// payload, or nullptr: the decision behind each mark above. `text` is the
// value's text as unpacking writes it; a blob's is its payload's canonical
// base64.
const char* markFor(int type, std::string_view text, std::string_view payload);

// The value packing makes of an element's text under `comment`, the text
// of the element's first comment (nothing without one): the value the
// mark names, or the text rule's for any other comment. Appends its
// payload to `out` and returns its section type; throws, naming
// `element`, when the text does not fit its mark.
//
// Clears `comesBack` when the value will not come back as the text meant
// it: when unpacking writes a text for it that packs again as another
// payload than the text's own numbers. That is only ever a float list
// whose words are not each one number read whole, or that holds a number
// whose float's six-decimal text reads back as another float (0.0000001,
// 3.14159265), marked QV_Float or not. A number written otherwise but
// read back the same (2.5 as 2.500000) comes back; so do integers,
// booleans, base64 and strings, and the texts marked QV_String or QV_Blob.
int appendMarkedValue(std::string_view element, std::string_view text, std::optional<std::string_view> comment,
                      std::string& out, bool& comesBack);

// The size of the payload that appendMarkedValue makes of `text` under
// `comment`, when it takes the text: the room to take at once for a long
// value, which then grows no buffer.
std::size_t markedValueSize(std::string_view text, std::optional<std::string_view> comment);

}  // namespace QVPack
