// Reading the sources and writing the destinations of both directions and
// both engines. A regular destination is never written in place: the
// output goes to a new file beside it, which takes its place once all of it
// is written, so a failed call leaves the destination as it was.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "format/XmlErrors.hpp"
#include "io/ContentDigest.hpp"

namespace QVPack {

// Puts a whole output into the stream it is given.
using OutputWriter = std::function<void(std::ostream&)>;
// Throws what an OutputWriter would throw part-way, writing nothing.
using OutputCheck = std::function<void()>;

// What a caller asks of writing an output beside its bytes: every byte
// written goes into `digest`; the file takes the access and modification
// times `times` (two, as futimens takes them) before it has its place,
// where the system lets it; and `status` receives the file's status once
// it has its place, and whether the destination's name was a symbolic
// link (the file is then the one it leads to).
struct WrittenStatus {
    struct stat status;
    bool linked;
};
struct WriteRequests {
    ContentDigest* digest = nullptr;
    const struct timespec* times = nullptr;
    WrittenStatus* status = nullptr;
};

// Asked when a signal interrupts a wait on a file (a FIFO that nobody
// opens or feeds): true ends the wait as a failure with the system's
// "Interrupted system call", false takes it up again, as every wait does
// while none is set.
using SignalAnswer = bool (*)();
void setSignalAnswer(SignalAnswer answer);

// Bytes held in memory that is not filled before they are read into it.
class ByteImage {
public:
    ByteImage() = default;
    explicit ByteImage(std::string_view bytes);

    std::string_view view() const { return {data_.get(), size_}; }
    char* data() { return data_.get(); }
    // Room for `count` more bytes after the ones held, to be read into and
    // then counted with grow().
    char* room(std::size_t count);
    void grow(std::size_t count);
    // How many bytes room() gives without moving the bytes held.
    std::size_t spare() const { return capacity_ - size_; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The bytes of the packed file at `path`, read as far as its header and
// records let (a source that is not a regular file only to the end of its
// root record). A source that cannot be opened or read throws a Failure
// (format/Failure.hpp) with the system's reason: "File not found" for a
// missing file, otherwise "Can't read the file: " and the reason (a
// folder, no permission).
ByteImage readPackedImage(const std::string& path);

// The bytes of the XML file at `path`; throws as readPackedImage does.
ByteImage readXmlImage(const std::string& path);
// The same bytes in a string, read straight into it (the tree engine's
// XML reader takes a string: a copy of an image would double its peak).
std::string readXmlFile(const std::string& path);
// The place of the byte at `offset` in the regular file at `path`, read
// again in pieces up to there; none for a file that is not regular (never
// waiting on a pipe) or cannot be read to there.
std::optional<TextPlace> placeInFile(const std::string& path, std::size_t offset);

// The digest of every byte the open file `fd` holds, read from its start
// in pieces (never mapped, so that a file cut short meanwhile gives
// another digest, not a fault); throws the system's reason when a read
// fails.
Digest digestOfFile(int fd);

// The name of the temporary file beside an output that becomes the output
// once it is whole: the prefix, a number in so many hexadecimal digits and
// the suffix (".qvxml-0123456789abcdef.tmp"). The module gives these to
// the qvxml command, which sweeps the ones that dead runs left; files of
// this name on disk, and runs of earlier versions, rely on it staying.
constexpr std::string_view kTemporaryPrefix = ".qvxml-";
constexpr int kTemporaryDigits = 16;
constexpr std::string_view kTemporarySuffix = ".tmp";

// The permission bits that a new destination may have at most.
constexpr mode_t kAnyPermissions = 0666;

// What a new output of the file `source` may grant at most: the source's
// permission bits, with the owner's write bit (outputs are made to be
// edited); any for a source that is not a regular file (a FIFO, standard
// input) or cannot be looked up.
mode_t outputPermissions(const std::string& source);

// Writes `image` to `path`, a new file there getting the usual 0666 less
// the umask, within `permissions`; throws "Can't open the file", or "Can't
// write the file: " and the system's reason, as a Failure about the
// destination with the system's reason where it gave one. Does what
// `requests` asks beside.
void writePackedFile(const std::string& path, const std::string& image, mode_t permissions,
                     const WriteRequests& requests = {});

// Writes what `write` puts into its stream to `path`, as writePackedFile
// does; throws the path and ": cannot open file", or the path and ": write
// error: " and the system's reason. A failed stream is reported so whatever
// `write` throws on it. With a `check`, `write` may refuse its output
// part-way: a destination replaced whole is left as it was, one written in
// place (a FIFO, a device) is written only once `check` has passed, and a
// refusal is reported before a failed destination. Does what `requests`
// asks beside.
void writeXmlFile(const std::string& path, mode_t permissions, const OutputWriter& write,
                  const OutputCheck& check = {}, const WriteRequests& requests = {});

}  // namespace QVPack
