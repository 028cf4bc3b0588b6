// Standard padded base64 (RFC 4648, section 4): the text form of a blob.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kernels/VectorKernels.hpp"

namespace QVPack {

// The padded base64 text of `bytes`, without line breaks. Never fails.
std::string encodeBase64(std::string_view bytes);
// The length of that text, and writing it at `out`; returns its end.
constexpr std::size_t base64Size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }
char* writeBase64(char* out, std::string_view bytes);

// The bytes of `text` when it is the canonical base64 form of some byte
// string (the form encodeBase64 writes), and nothing otherwise.
std::optional<std::string> decodeCanonicalBase64(std::string_view text);
// Appends those bytes to `out`; false, appending nothing, for other texts.
bool appendCanonicalBase64(std::string_view text, std::string& out);

// True when `text` is exactly what encodeBase64 writes for some byte string.
bool isBlobText(std::string_view text);

// The ways the codec can run: the portable code alone, or with the long
// runs of a text done 16 or 32 bytes at a time. The functions above take
// the chosen one (vectorKernel()); these below take the one named, so
// that each can be held to the portable code.
char* writeBase64(VectorKernel kernel, char* out, std::string_view bytes);
bool appendCanonicalBase64(VectorKernel kernel, std::string_view text, std::string& out);
bool isBlobText(VectorKernel kernel, std::string_view text);

}  // namespace QVPack
