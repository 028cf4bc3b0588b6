// Packing over the packed file that the new one replaces: encrypted
// sections, which unpack as a placeholder text, carried over from that
// previous file, the values whose type the new file would change, and the
// notes of packing. Values are paired by their content and place
// (packed/ChildPairs).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "format/Notes.hpp"

namespace QVPack {

// A value whose section type the new file would change, at its place.
struct TypeChange {
    std::string path;
    int oldType;
    int newType;
};

// Packing refused because values would change their type: every such
// value in document order, and a message naming the first.
class TypeChangeRefusal : public std::runtime_error {
public:
    explicit TypeChangeRefusal(std::vector<TypeChange> changes);
    const std::vector<TypeChange>& changes() const { return changes_; }

private:
    std::vector<TypeChange> changes_;
};

struct PackChecks {
    const std::string* previous = nullptr;  // the path of the file the destination replaces
    bool keepTypes = false;                 // refuse a value that changes its type from the previous file's
    std::vector<Note>* notes = nullptr;     // where the notes go, if anywhere
    // Or, in place of the path, the previous file's bytes, which the caller holds.
    const std::string_view* previousBytes = nullptr;
};

// The image to write for `image`, which the packer made: where the
// previous file holds an encrypted section at the place of a placeholder
// text, that section's bytes instead of the text, the records around it
// made anew. Throws TypeChangeRefusal, the packer's message for a section
// whose values then take more room than it can address, or "The previous
// packed file: " and the reader's message when the previous file cannot
// be read or unpacked; appends the notes only once nothing is refused.
std::string checkedImage(std::string image, const PackChecks& checks);

}  // namespace QVPack
