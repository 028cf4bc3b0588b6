// How much of a source a packed file's reader reads, told from the bytes
// as they arrive: a source whose first bytes are no packed file's header
// (a device of zeros or random bytes, a text) is read no further, and one
// that is not a regular file, whose size nothing tells, no further than
// its root record reaches (what lies past it is never read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace QVPack {

class PackedExtent {
public:
    // `toRootEnd`: stop where the root record ends; otherwise only a
    // wrong header stops the reading.
    explicit PackedExtent(bool toRootEnd) : toRootEnd_(toRootEnd) {}

    // Of a source whose first bytes are `bytes`: at most how many more to
    // read before asking again, SIZE_MAX for any number, 0 for none.
    std::size_t more(std::string_view bytes);

private:
    enum class Step { kHeader, kNames, kRoot, kRecords, kKnown };

    std::size_t header(std::string_view bytes);
    std::size_t names(std::string_view bytes);
    std::size_t records(std::string_view bytes);

    bool toRootEnd_;
    Step step_ = Step::kHeader;
    std::size_t at_ = 0;     // where the next field begins
    std::size_t count_ = 0;  // the root's children
    std::size_t end_ = 0;    // where the root record's payloads end, once known
};

}  // namespace QVPack
