// A failure that says, beside its message, what a program can act on:
// which file it concerns, the system's reason where the file system
// refused, and the place in a packed file or an XML text that was refused.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace QVPack {

// The file of a conversion that a failure concerns.
enum class FailedFile {
    Source,       // the file converted, or its bytes
    Destination,  // the file written
    Previous,     // the packed file that a pack replaces, read before writing
};

struct FailureDetail {
    FailedFile file = FailedFile::Source;
    int systemError = 0;                // errno, where the system refused; 0 otherwise
    std::optional<std::size_t> offset;  // where in a packed file
    std::optional<std::size_t> line;    // where in an XML text (format/XmlErrors.hpp)
    std::optional<std::size_t> column;
    std::string element;                // the name the message quotes, if any
    // Why the system refused, in words, where that says more than the
    // system's message for systemError.
    std::string reason;
};

// The detail of a failure about `file`, for the system's reason `error`.
inline FailureDetail about(FailedFile file, int error = 0) {
    FailureDetail detail;
    detail.file = file;
    detail.systemError = error;
    return detail;
}

class Failure : public std::runtime_error {
public:
    Failure(const std::string& message, FailureDetail detail)
        : std::runtime_error(message), detail_(std::move(detail)) {}

    const FailureDetail& detail() const { return detail_; }

private:
    FailureDetail detail_;
};

// A packed file refused at `offset`, about the name `element` if given.
inline Failure packedFileError(const std::string& message, std::size_t offset, std::string element = {}) {
    FailureDetail detail;
    detail.offset = offset;
    detail.element = std::move(element);
    return Failure(message, std::move(detail));
}

}  // namespace QVPack
