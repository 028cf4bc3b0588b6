#include "format/Base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace QVPack {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) entry = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}
constexpr auto kDecodeTable = makeDecodeTable();

// The two characters of every 12 bits, so that a group of three bytes
// takes two lookups.
constexpr std::array<char, 2 * 4096> makePairTable() {
    std::array<char, 2 * 4096> table{};
    for (std::size_t i = 0; i < 4096; ++i) {
        table[2 * i] = kAlphabet[i >> 6];
        table[2 * i + 1] = kAlphabet[i & 63];
    }
    return table;
}
constexpr auto kPairTable = makePairTable();

char* writePair(char* out, std::uint32_t twelveBits) {
    std::memcpy(out, &kPairTable[2 * twelveBits], 2);
    return out + 2;
}

unsigned sextet(char c) { return kDecodeTable[static_cast<unsigned char>(c)]; }

std::size_t paddingOf(std::string_view text) {
    if (text.empty() || text.back() != '=') return 0;
    return text[text.size() - 2] == '=' ? 2 : 1;
}

}  // namespace

std::string encodeBase64(std::string_view bytes) {
    std::string text(base64Size(bytes.size()), '=');
    writeBase64(text.data(), bytes);
    return text;
}

char* writeBase64(char* out, std::string_view bytes) {
    char* const end = out + base64Size(bytes.size());
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t whole = bytes.size() / 3 * 3;
    for (std::size_t i = 0; i < whole; i += 3, out += 4) {
        const std::uint32_t group = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
        writePair(writePair(out, group >> 12), group & 4095);
    }
    // A final group of one or two bytes, filled with zero bits and "=".
    const std::size_t rest = bytes.size() - whole;
    if (rest > 0) {
        const std::uint32_t group = std::uint32_t{in[whole]} << 16 | (rest == 2 ? std::uint32_t{in[whole + 1]} << 8 : 0);
        out[0] = kAlphabet[group >> 18];
        out[1] = kAlphabet[(group >> 12) & 63];
        out[2] = rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
        out[3] = '=';
    }
    return end;
}

std::optional<std::string> decodeCanonicalBase64(std::string_view text) {
    std::string bytes;
    if (!appendCanonicalBase64(text, bytes)) return std::nullopt;
    return bytes;
}

bool appendCanonicalBase64(std::string_view text, std::string& out) {
    if (!isBlobText(text)) return false;
    const std::size_t dataChars = text.size() - paddingOf(text);
    const std::size_t start = out.size();
    out.resize(start + dataChars * 6 / 8);
    char* at = out.data() + start;
    std::size_t i = 0;
    for (; i + 4 <= dataChars; i += 4, at += 3) {
        const std::uint32_t group = std::uint32_t{sextet(text[i])} << 18 | std::uint32_t{sextet(text[i + 1])} << 12 |
                                    std::uint32_t{sextet(text[i + 2])} << 6 | sextet(text[i + 3]);
        at[0] = static_cast<char>(group >> 16);
        at[1] = static_cast<char>(group >> 8);
        at[2] = static_cast<char>(group);
    }
    // Two or three characters before the padding carry one or two bytes.
    if (i < dataChars) {
        const std::uint32_t third = dataChars - i == 3 ? sextet(text[i + 2]) : 0;
        const std::uint32_t group = std::uint32_t{sextet(text[i])} << 18 | std::uint32_t{sextet(text[i + 1])} << 12 | third << 6;
        at[0] = static_cast<char>(group >> 16);
        if (dataChars - i == 3) at[1] = static_cast<char>(group >> 8);
    }
    return true;
}

bool isBlobText(std::string_view text) {
    if (text.size() % 4 != 0) return false;
    const std::size_t padding = paddingOf(text);
    const std::size_t dataChars = text.size() - padding;
    // An invalid character (also "=" inside the text) looks up kInvalid,
    // the only entry with its top bits set: four are tested at once.
    constexpr unsigned kInvalidBits = 0xC0;
    unsigned seen = 0;
    std::size_t i = 0;
    for (; i + 4 <= dataChars; i += 4) {
        seen |= sextet(text[i]) | sextet(text[i + 1]) | sextet(text[i + 2]) | sextet(text[i + 3]);
        if ((seen & kInvalidBits) != 0) return false;
    }
    for (; i < dataChars; ++i) seen |= sextet(text[i]);
    if ((seen & kInvalidBits) != 0) return false;
    // The bits of the last character that carry no data must be zero.
    const unsigned unusedBits = padding == 2 ? 0x0F : padding == 1 ? 0x03 : 0x00;
    return padding == 0 || (sextet(text[dataChars - 1]) & unusedBits) == 0;
}

}  // namespace QVPack
