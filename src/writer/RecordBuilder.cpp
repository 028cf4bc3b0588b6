/*
 * Overwrites record fields, low byte first, in space the caller has already reserved, and measures
 * payload ends for them.
 */
#include "writer/RecordBuilder.hpp"

namespace QVPack {

void storeDescriptor(std::string& out, std::size_t at, int type, std::uint32_t end) {
    const std::uint32_t descriptor = makeDescriptor(type, end);
    for (std::size_t i = 0; i < kDescriptorSize; ++i) out[at + i] = static_cast<char>(descriptor >> (8 * i));
}

// Keeps only the low 16 bits, so the caller must bound the value; 0x0102 is stored as 02 01.
void storeUint16(std::string& out, std::size_t at, std::size_t value) {
    out[at] = static_cast<char>(value & 0xFF);
    out[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

// Ends are cumulative: after payloads of 3 and 5 bytes it returns 3, then 8.
std::uint32_t payloadEnd(std::string_view name, const std::string& out, std::size_t payloadStart) {
    const std::size_t end = out.size() - payloadStart;
    if (end > kMaxPayloadArea) {
        throw std::runtime_error("The values in " + quotedName(name) + " take more than " +
                                 std::to_string(kMaxPayloadArea) + " bytes, the most one section can address");
    }
    return static_cast<std::uint32_t>(end);
}

}  // namespace QVPack
