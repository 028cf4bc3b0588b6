#include "format/Classify.hpp"

#include "format/Base64.hpp"
#include "format/Floats.hpp"
#include "format/Integers.hpp"
#include "format/Layout.hpp"

namespace QVPack {
namespace {

// The rule in its order of tests; with kPayload it appends the payload to
// `out`, without it only names the type, as the unpacker needs. With
// kBase64 the text is known to be canonical base64, so the last test holds.
template <bool kPayload, bool kBase64 = false>
int classify(std::string_view text, std::string* out) {
    if (text.empty()) return TYPE_STRING;
    if (mayBeFloatList(text)) {
        if constexpr (kPayload) {
            if (appendFloatList(text, *out)) return TYPE_FLOAT;
        } else if (startsWithFloat(text)) {
            return TYPE_FLOAT;
        }
    }
    if (const auto integer = readWholeInteger(text)) {
        if constexpr (kPayload) encodeInteger(*integer, *out);
        return TYPE_INT;
    }
    if (text == "true" || text == "false") {
        // True is the byte 01, false no byte at all.
        if constexpr (kPayload) {
            if (text == "true") out->push_back('\x01');
        }
        return TYPE_BOOL;
    }
    if constexpr (kPayload) {
        if (appendCanonicalBase64(text, *out)) return TYPE_BLOB;
        out->append(text);
        return TYPE_STRING;
    }
    return kBase64 || isBlobText(text) ? TYPE_BLOB : TYPE_STRING;
}

}  // namespace

PackedValue classifyText(std::string_view text) {
    PackedValue value{TYPE_STRING, std::string()};
    value.type = classify<true>(text, &value.data);
    return value;
}

int appendClassified(std::string_view text, std::string& out) { return classify<true>(text, &out); }

int classifyTextType(std::string_view text) { return classify<false>(text, nullptr); }

int classifyBase64Type(std::string_view base64) { return classify<false, true>(base64, nullptr); }

}  // namespace QVPack
