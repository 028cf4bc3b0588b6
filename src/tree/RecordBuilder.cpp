/*
 * Overwrites fields in space the caller has already reserved in the image, and measures payloads
 * for their end offsets.
 */
#include "tree/RecordBuilder.hpp"

#include "packed/PackRefusals.hpp"

namespace QVPack {

void storeDescriptor(std::string& out, std::size_t at, int type, std::uint32_t end) {
    storeLittleEndian(out.data() + at, makeDescriptor(type, end));
}

void storeUint16(std::string& out, std::size_t at, std::size_t value) {
    // The cast drops high bits silently, so indexOfName and closeRecord check their ranges first.
    storeLittleEndian(out.data() + at, static_cast<std::uint16_t>(value));
}

std::uint32_t payloadEnd(std::string_view name, const std::string& out, std::size_t payloadStart) {
    const std::size_t end = out.size() - payloadStart;
    if (end > kMaxPayloadArea) {
        throw std::runtime_error(valuesTooLarge(name));
    }
    return static_cast<std::uint32_t>(end);
}

}  // namespace QVPack
