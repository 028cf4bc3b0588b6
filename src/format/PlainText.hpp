// Texts that need no second look from unpacking's notes: printable ASCII
// (0x20 to 0x7E), with no blank at either end and no two in a row, which
// the XML reader gives back as they stand and every XML tool accepts.
// Most strings are such texts; only the others are judged character by
// character (format/StrictXml, packed/UnpackNotes).
#pragma once

#include <string_view>

#include "kernels/VectorKernels.hpp"

namespace QVPack {

// Whether `text` is plain, with the chosen kernel (vectorKernel()).
bool isPlainText(std::string_view text);
// The same with the kernel named, so that each can be held to the
// portable code.
bool isPlainText(VectorKernel kernel, std::string_view text);

}  // namespace QVPack
