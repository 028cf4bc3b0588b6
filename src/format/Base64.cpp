#include "format/Base64.hpp"

#include "kernels/Base64Blocks.hpp"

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

// The two characters of every 12 bits, so that three bytes take two
// lookups.
constexpr std::array<char, 2 * 4096> makePairTable() {
    std::array<char, 2 * 4096> table{};
    for (std::size_t i = 0; i < 4096; ++i) {
        table[2 * i] = kAlphabet[i >> 6];
        table[2 * i + 1] = kAlphabet[i & 63];
    }
    return table;
}
constexpr auto kPairTable = makePairTable();

// For each of the four places of a character in its group, the 24 bits it
// gives, already shifted; a character outside the alphabet (or "=") gives
// kBadBits, which no valid character has, so a whole text is checked by
// one test at its end.
constexpr std::uint32_t kBadBits = 0x01000000;
using PlaceTable = std::array<std::uint32_t, 256>;
constexpr PlaceTable makePlaceTable(unsigned shift) {
    PlaceTable table{};
    for (std::size_t c = 0; c < 256; ++c) {
        table[c] = kDecodeTable[c] == kInvalid ? kBadBits : std::uint32_t{kDecodeTable[c]} << shift;
    }
    return table;
}
constexpr std::array<PlaceTable, 4> kPlaceTables = {makePlaceTable(18), makePlaceTable(12), makePlaceTable(6),
                                                    makePlaceTable(0)};

char* writePair(char* out, std::uint64_t twelveBits) {
    std::memcpy(out, &kPairTable[2 * twelveBits], 2);
    return out + 2;
}

// The two characters of 12 bits as they lie in memory, as a number of the
// host's byte order, to be put together with others and stored at once.
std::uint64_t pairBits(std::uint64_t twelveBits) {
    std::uint16_t pair = 0;
    std::memcpy(&pair, &kPairTable[2 * twelveBits], 2);
    return pair;
}

// Stores four pairs put together by pairBits, the first in the lowest bits.
void storeEight(char* out, std::uint64_t pairs) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    pairs = (pairs >> 48) | ((pairs >> 16) & 0xFFFF0000u) | ((pairs & 0xFFFF0000u) << 16) | (pairs << 48);
#endif
    std::memcpy(out, &pairs, 8);
}

// Eight bytes in memory as a number whose highest byte is the first, in
// whichever order the host keeps numbers.
std::uint64_t bigEndianBits(std::uint64_t hostBits) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return hostBits;
#elif defined(__GNUC__)
    return __builtin_bswap64(hostBits);
#else
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i, hostBits >>= 8) bits = bits << 8 | (hostBits & 0xFF);
    return bits;
#endif
}

// The first six bytes at `in` as the top 48 bits of a number (eight are
// read).
std::uint64_t loadSixBytes(const unsigned char* in) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, in, 8);
    return bigEndianBits(bits);
}

// Stores the low 48 bits of `bits`, the highest first, and two bytes after
// them that the next group overwrites.
void storeSixBytes(char* out, std::uint64_t bits) {
    const std::uint64_t stored = bigEndianBits(bits << 16);
    std::memcpy(out, &stored, 8);
}

// The 24 bits of four characters, with kBadBits set if one is not of the
// alphabet.
std::uint32_t groupBits(const char* text) {
    const auto* c = reinterpret_cast<const unsigned char*>(text);
    return kPlaceTables[0][c[0]] | kPlaceTables[1][c[1]] | kPlaceTables[2][c[2]] | kPlaceTables[3][c[3]];
}

void storeGroup(char* out, std::uint32_t group) {
    out[0] = static_cast<char>(group >> 16);
    out[1] = static_cast<char>(group >> 8);
    out[2] = static_cast<char>(group);
}

unsigned sextet(char c) { return kDecodeTable[static_cast<unsigned char>(c)]; }

std::size_t paddingOf(std::string_view text) {
    if (text.empty() || text.back() != '=') return 0;
    return text[text.size() - 2] == '=' ? 2 : 1;
}

// The bits of the last character before the padding that carry no data,
// which must be zero in canonical base64.
unsigned unusedBits(std::size_t padding) { return padding == 2 ? 0x0F : padding == 1 ? 0x03 : 0x00; }

}  // namespace

std::string encodeBase64(std::string_view bytes) {
    std::string text(base64Size(bytes.size()), '=');
    writeBase64(text.data(), bytes);
    return text;
}

// Most blobs of a file are too short for a kernel's block: they are
// encoded without choosing one.
char* writeBase64(char* out, std::string_view bytes) {
    if (bytes.size() < Base64Blocks::kShortestEncodeBlock) return writeBase64(VectorKernel::portable, out, bytes);
    return writeBase64(vectorKernel(), out, bytes);
}

// The kernel's blocks, then six bytes at a time while eight can be read,
// then three at a time.
char* writeBase64(VectorKernel kernel, char* out, std::string_view bytes) {
    char* const end = out + base64Size(bytes.size());
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t i = kernel == VectorKernel::portable ? 0 : Base64Blocks::encode(kernel, out, in, size);
    out += i / 3 * 4;
    for (; i + 8 <= size; i += 6, out += 8) {
        const std::uint64_t group = loadSixBytes(in + i);
        storeEight(out, pairBits(group >> 52) | pairBits((group >> 40) & 4095) << 16 |
                            pairBits((group >> 28) & 4095) << 32 | pairBits((group >> 16) & 4095) << 48);
    }
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t group = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
        out = writePair(writePair(out, group >> 12), group & 4095);
    }
    // A final group of one or two bytes, filled with zero bits and "=".
    const std::size_t rest = size - i;
    if (rest > 0) {
        const std::uint32_t group = std::uint32_t{in[i]} << 16 | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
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
    return appendCanonicalBase64(vectorKernel(), text, out);
}

// Checks and decodes in one pass: the bytes are written as they come, and
// taken back when the text turns out not to be canonical base64.
bool appendCanonicalBase64(VectorKernel kernel, std::string_view text, std::string& out) {
    if (text.size() % 4 != 0) return false;
    const std::size_t padding = paddingOf(text);
    const std::size_t whole = (text.size() - padding) / 4 * 4;  // the groups without padding
    const std::size_t start = out.size();
    out.resize(start + (text.size() - padding) * 6 / 8);
    char* at = out.data() + start;
    std::uint32_t seen = 0;
    std::size_t i = Base64Blocks::decode(kernel, at, text.data(), whole);
    if (i == Base64Blocks::kRefused) {
        out.resize(start);
        return false;
    }
    at += i / 4 * 3;
    // Eight characters give six bytes, stored as eight while a group after
    // them is left to overwrite the two bytes more.
    for (; i + 12 <= whole; i += 8, at += 6) {
        const std::uint32_t first = groupBits(text.data() + i);
        const std::uint32_t second = groupBits(text.data() + i + 4);
        seen |= first | second;
        storeSixBytes(at, std::uint64_t{first & 0xFFFFFF} << 24 | (second & 0xFFFFFF));
    }
    for (; i < whole; i += 4, at += 3) {
        const std::uint32_t group = groupBits(text.data() + i);
        seen |= group;
        storeGroup(at, group);
    }
    // Two or three characters before the padding carry one or two bytes.
    if (padding != 0) {
        const char* last = text.data() + whole;
        const std::uint32_t group = kPlaceTables[0][static_cast<unsigned char>(last[0])] |
                                    kPlaceTables[1][static_cast<unsigned char>(last[1])] |
                                    (padding == 1 ? kPlaceTables[2][static_cast<unsigned char>(last[2])] : 0);
        seen |= group;
        at[0] = static_cast<char>(group >> 16);
        if (padding == 1) at[1] = static_cast<char>(group >> 8);
        if ((sextet(last[3 - padding]) & unusedBits(padding)) != 0) seen |= kBadBits;
    }
    if ((seen & kBadBits) == 0) return true;
    out.resize(start);
    return false;
}

bool isBlobText(std::string_view text) { return isBlobText(vectorKernel(), text); }

bool isBlobText(VectorKernel kernel, std::string_view text) {
    if (text.size() % 4 != 0) return false;
    const std::size_t padding = paddingOf(text);
    const std::size_t dataChars = text.size() - padding;
    std::size_t i = Base64Blocks::check(kernel, text.data(), dataChars);
    if (i == Base64Blocks::kRefused) return false;
    // An invalid character (also "=" inside the text) looks up kInvalid,
    // the only entry with its top bits set: four are tested at once.
    constexpr unsigned kInvalidBits = 0xC0;
    unsigned seen = 0;
    for (; i + 4 <= dataChars; i += 4) {
        seen |= sextet(text[i]) | sextet(text[i + 1]) | sextet(text[i + 2]) | sextet(text[i + 3]);
        if ((seen & kInvalidBits) != 0) return false;
    }
    for (; i < dataChars; ++i) seen |= sextet(text[i]);
    if ((seen & kInvalidBits) != 0) return false;
    return padding == 0 || (sextet(text[dataChars - 1]) & unusedBits(padding)) == 0;
}

}  // namespace QVPack
