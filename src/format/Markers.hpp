// Comments that the unpacker adds to a value whose text the packer would
// otherwise read as another type, and that the packer honours.
#pragma once

namespace QVPack {

// A string whose text reads as a number, a boolean or base64.
constexpr char kStringMarker[] = "QV_String";
// A blob whose base64 text reads as an integer or a boolean, or is empty.
constexpr char kBlobMarker[] = "QV_Blob";
// A float list that is empty or holds an infinity or a NaN.
constexpr char kFloatMarker[] = "QV_Float";

}  // namespace QVPack
