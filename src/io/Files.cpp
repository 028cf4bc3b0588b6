#include "io/Files.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <streambuf>
#include <system_error>

#include "format/Failure.hpp"
#include "io/ContentDigest.hpp"
#include "io/HugePages.hpp"
#include "io/PackedExtent.hpp"

namespace QVPack {
namespace {

constexpr std::size_t kReadChunk = 1 << 14;
constexpr std::size_t kWriteBuffer = 1 << 16;
// Symbolic links followed from a destination to the file it names, as many
// as the system itself follows.
constexpr int kMaxLinks = 40;

// How each direction words the failures of writing its destination.
struct WriteMessages {
    std::string cannotOpen;
    std::string cannotWrite;
};

std::string reason(int error) { return std::system_category().message(error); }

// A destination that could not be opened or written, told apart from what
// the output itself refuses; with the system's reason where it gave one.
class DestinationError : public Failure {
public:
    DestinationError(const std::string& message, int error, std::string why = {})
        : Failure(message, detail(error, std::move(why))) {}

private:
    static FailureDetail detail(int error, std::string why) {
        FailureDetail made = about(FailedFile::Destination, error);
        made.reason = std::move(why);
        return made;
    }
};

DestinationError cannotOpen(const WriteMessages& messages, int error) {
    return DestinationError(messages.cannotOpen, error);
}

DestinationError cannotWrite(const WriteMessages& messages, int error) {
    return DestinationError(messages.cannotWrite + ": " + reason(error), error);
}

// A regular file that a new file may not replace in its folder, which is
// not written in place either.
DestinationError cannotReplace(const WriteMessages& messages, const std::string& target, int error) {
    const std::string why = "no new file may take the place of " + target + " in its folder (" + reason(error) + ")";
    return DestinationError(messages.cannotOpen + ": " + why, error, why);
}

// Refused as the system refuses to follow such a link.
DestinationError linkNotFollowed(const WriteMessages& messages, const std::string& link) {
    const std::string why = "the symbolic link " + link +
                            " is not followed: it belongs to another user, in a sticky folder that all may write";
    return DestinationError(messages.cannotOpen + ": " + why, EACCES, why);
}

// The folder's answer to a new file, or to a rename, that it refuses.
bool refusedByFolder(int error) { return error == EACCES || error == EPERM; }

// An open file, closed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool isOpen() const { return fd_ >= 0; }
    int get() const { return fd_; }
    // Closes the file now; the system's reason when that fails (a file
    // system that reports a failed write only here), or 0.
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int fd_;
};

std::atomic<SignalAnswer> signalAnswer{nullptr};

// Whether to make again a call that a signal interrupted, leaving errno
// at EINTR for one that is not.
bool retriedAfterSignal() {
    const SignalAnswer answer = signalAnswer.load();
    const bool stop = answer != nullptr && answer();
    errno = EINTR;
    return !stop;
}

int openFile(const std::string& path, int flags, mode_t mode = 0) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR || !retriedAfterSignal()) return fd;
    }
}

// Reads up to `size` bytes; the count read, 0 at the end, -1 on failure.
ssize_t readSome(int fd, char* data, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, data, size);
        if (got >= 0 || errno != EINTR || !retriedAfterSignal()) return got;
    }
}

// A source that cannot be opened or read, alike in both directions.
[[noreturn]] void throwUnreadable(int error) {
    const std::string message = error == ENOENT ? "File not found" : "Can't read the file: " + reason(error);
    throw Failure(message, about(FailedFile::Source, error));
}

// Opens a source to read; a folder is refused as reading it would be.
int openSource(const std::string& path, struct stat& status) {
    const int fd = openFile(path, O_RDONLY);
    if (fd < 0) throwUnreadable(errno);
    if (::fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
        const int error = S_ISDIR(status.st_mode) ? EISDIR : errno;
        ::close(fd);
        throwUnreadable(error);
    }
    return fd;
}

// The whole file at `path`: the size it reports in one go, then whatever
// more there is (a file that grew, or one whose size is not known) in
// chunks.
std::string readFileBytes(const std::string& path) {
    struct stat status {};
    const Descriptor file(openSource(path, status));
    std::string bytes(S_ISREG(status.st_mode) ? static_cast<std::size_t>(status.st_size) : 0, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = readSome(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0) throwUnreadable(errno);
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    std::array<char, kReadChunk> chunk;
    for (;;) {
        const ssize_t got = readSome(file.get(), chunk.data(), chunk.size());
        if (got < 0) throwUnreadable(errno);
        if (got == 0) return bytes;
        bytes.append(chunk.data(), static_cast<std::size_t>(got));
    }
}

// A file read whole into a ByteImage: the size the file reports (and one
// byte more, to meet its end) in one go, then whatever more there is in
// pieces of growing size. A packed file's source is read as far as
// PackedExtent lets it: its header first, and a source that is not a
// regular file only to the end of its root record.
ByteImage readFileImage(const std::string& path, bool packed) {
    struct stat status {};
    const Descriptor file(openSource(path, status));
    const bool regular = S_ISREG(status.st_mode);
    std::optional<PackedExtent> extent;
    if (packed) extent.emplace(!regular);
    ByteImage image;
    std::size_t want = regular ? static_cast<std::size_t>(status.st_size) + 1 : kReadChunk;
    image.room(want);
    for (;;) {
        const std::size_t ask = extent ? std::min(want, extent->more(image.view())) : want;
        if (ask == 0) return image;
        const ssize_t got = readSome(file.get(), image.room(ask), ask);
        if (got < 0) throwUnreadable(errno);
        if (got == 0) return image;
        image.grow(static_cast<std::size_t>(got));
        want = image.spare() != 0 ? image.spare() : std::max(kReadChunk, image.view().size());
    }
}

// A stream buffer in front of a file descriptor that keeps the system's
// reason for the first write that failed.
class DescriptorBuffer : public std::streambuf {
public:
    // Every byte written goes into `written` too, when given.
    DescriptorBuffer(int fd, ContentDigest* written) : fd_(fd), written_(written), buffer_(new char[kWriteBuffer]) {
        setp(buffer_.get(), buffer_.get() + kWriteBuffer);
    }

    int error() const { return error_; }

protected:
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }

    std::streamsize xsputn(const char* data, std::streamsize size) override {
        if (size <= epptr() - pptr()) {
            std::memcpy(pptr(), data, static_cast<std::size_t>(size));
            pbump(static_cast<int>(size));
            return size;
        }
        // A piece larger than the room left goes out as it is.
        if (!drain() || !writeAll(data, static_cast<std::size_t>(size))) return 0;
        return size;
    }

    int sync() override { return drain() ? 0 : -1; }

private:
    bool drain() {
        const bool written = writeAll(pbase(), static_cast<std::size_t>(pptr() - pbase()));
        setp(pbase(), epptr());
        return written;
    }

    bool writeAll(const char* data, std::size_t size) {
        if (error_ != 0) return false;
        if (written_ != nullptr) written_->update(data, size);
        while (size > 0) {
            const ssize_t written = ::write(fd_, data, size);
            if (written < 0) {
                if (errno == EINTR && retriedAfterSignal()) continue;
                error_ = errno;
                return false;
            }
            data += written;
            size -= static_cast<std::size_t>(written);
            // A write cut short may have been cut by a signal, which the
            // system reports so only when nothing at all was written.
            if (size > 0 && !retriedAfterSignal()) {
                error_ = EINTR;
                return false;
            }
        }
        return true;
    }

    int fd_;
    ContentDigest* written_;
    std::unique_ptr<char[]> buffer_;
    int error_ = 0;
};

// Gives the file written the times asked for, where the system lets it
// (a file system that refuses them leaves it the times of its writing),
// then reads its status if asked.
void finishWritten(int fd, const WriteRequests& requests) {
    if (requests.times != nullptr) static_cast<void>(::futimens(fd, requests.times));
    if (requests.status != nullptr && ::fstat(fd, &requests.status->status) != 0) requests.status->status = {};
}

// Runs `write` into the open file, finishes it as asked and closes it;
// throws the write message with the system's reason when a write or the
// close fails.
void writeAndClose(Descriptor& file, const WriteMessages& messages, const OutputWriter& write,
                   const WriteRequests& requests) {
    DescriptorBuffer buffer(file.get(), requests.digest);
    std::ostream out(&buffer);
    try {
        write(out);
    } catch (...) {
        if (buffer.error() != 0) throw cannotWrite(messages, buffer.error());
        throw;
    }
    out.flush();
    if (buffer.error() != 0) throw cannotWrite(messages, buffer.error());
    finishWritten(file.get(), requests);
    if (const int error = file.close()) throw cannotWrite(messages, error);
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Standard output and the other files a process holds open are reached by
// links in these folders: what they lead to is written where it is, never
// replaced. A plain file there (in /dev/shm, say) is a file like any other.
bool namesAnOpenFile(const std::string& path) { return startsWith(path, "/dev/") || startsWith(path, "/proc/"); }

// Where a destination's output goes.
struct WriteTarget {
    // The file that the destination's symbolic links lead to.
    std::string path;
    // A FIFO, a device or an open file: written directly, as it is.
    bool inPlace;
    // Whether the destination's own name is a symbolic link.
    bool linked = false;
};

// Whether the system's rule for symbolic links in shared folders lets the
// caller follow the link at `path`, whose status is `link`: in a sticky
// folder that all may write, only a link of the caller's or of the
// folder's owner, so that no user can point another's output at a file of
// the other's. The rule is kept whether or not the system enforces it,
// since the links are followed here, not by the system.
bool mayFollow(const std::filesystem::path& path, const struct stat& link) {
    if (link.st_uid == ::geteuid()) return true;
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) return false;
    const bool shared = (status.st_mode & S_ISVTX) != 0 && (status.st_mode & S_IWOTH) != 0;
    return !shared || status.st_uid == link.st_uid;
}

WriteTarget writeTarget(const std::string& destination, const WriteMessages& messages) {
    std::filesystem::path path = destination;
    for (int links = 0; links < kMaxLinks; ++links) {
        struct stat status {};
        const bool linked = links > 0;
        if (::lstat(path.c_str(), &status) != 0) return {path.native(), false, linked};
        if (!S_ISLNK(status.st_mode)) return {path.native(), !S_ISREG(status.st_mode), linked};
        if (!mayFollow(path, status)) throw linkNotFollowed(messages, path.native());
        if (namesAnOpenFile(path.native())) break;
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(path, error);
        if (error) break;
        path = path.parent_path() / target;
    }
    // Opening it directly reports what is wrong (a loop of links, say).
    return {destination, true, true};
}

// The regular file at `path`, which the links to it were followed to,
// opened once it is known that it may be written; not open when there is
// no such file.
Descriptor writableFile(const std::string& path, const WriteMessages& messages) {
    const int fd = openFile(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0 && errno != ENOENT) throw cannotOpen(messages, errno);
    return Descriptor(fd);
}

#ifdef __linux__
// A list of extended attributes' names, or the value of one, as the
// system's `fill` puts it into a buffer of the size given; nothing when it
// cannot be read.
template <class Fill>
std::optional<std::string> attributeBytes(const Fill& fill) {
    for (;;) {
        const ssize_t size = fill(nullptr, 0);
        if (size < 0) return std::nullopt;
        std::string bytes(static_cast<std::size_t>(size), '\0');
        const ssize_t got = fill(bytes.data(), bytes.size());
        if (got >= 0) {
            bytes.resize(static_cast<std::size_t>(got));
            return bytes;
        }
        // One that grew meanwhile is read again.
        if (errno != ERANGE) return std::nullopt;
    }
}

// Gives the file `to` the extended attributes of the file `from`. One that
// the caller may not read or set (a security.* or trusted.* one without the
// rights), or that the file system of `to` does not take, is left out: it
// is the old file's, and the output is whole without it.
void copyAttributes(int from, int to) {
    const std::optional<std::string> names =
        attributeBytes([from](char* data, std::size_t size) { return ::flistxattr(from, data, size); });
    if (!names) return;
    for (std::size_t start = 0; start < names->size(); start += std::strlen(names->c_str() + start) + 1) {
        const char* name = names->c_str() + start;
        const std::optional<std::string> value =
            attributeBytes([from, name](char* data, std::size_t size) { return ::fgetxattr(from, name, data, size); });
        if (value) static_cast<void>(::fsetxattr(to, name, value->data(), value->size(), 0));
    }
}
#else
void copyAttributes(int, int) {}
#endif

// The name of a new temporary file in `folder`: the prefix, N in
// kTemporaryDigits hexadecimal digits and the suffix (Files.hpp), counting
// from a random start so that processes writing one folder seldom meet.
// The file is locked while it has that name (`lockWhileNamed`); the
// command removes one that nobody holds locked, so a crash leaves nothing
// that lasts, and a live writer's file is never taken for a dead one's,
// whatever its process ID.
static_assert(kTemporaryDigits == 2 * sizeof(std::uint64_t), "the counter fills the digits");

std::string temporaryName(const std::string& folder) {
    static std::atomic<std::uint64_t> next{std::random_device{}() * 0x9e3779b97f4a7c15ULL};
    std::array<char, kTemporaryDigits + 1> digits{};
    std::snprintf(digits.data(), digits.size(), "%0*llx", kTemporaryDigits, static_cast<unsigned long long>(next++));
    return folder + std::string(kTemporaryPrefix) + digits.data() + std::string(kTemporarySuffix);
}

// Locks the new file `fd` for as long as a descriptor of it stays open,
// the sign to a sweeper that its writer is alive. A file system without
// locks leaves it unlocked, which a sweeper takes as "cannot tell".
void lockWhileNamed(int fd) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR && retriedAfterSignal()) {
    }
}

// Whether `path` still names the open file `fd`: a sweeper that locked the
// file between its creation and its lock has removed it.
bool stillNamed(int fd, const std::string& path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

// Creates a new file at a temporary name in `folder`, locked, with the
// permission bits `mode` less the umask, which it leaves in `path`; its
// descriptor, or -1 with errno set.
int createTemporary(const std::string& folder, mode_t mode, std::string& path) {
    for (;;) {
        path = temporaryName(folder);
        const int fd = openFile(path, O_WRONLY | O_CREAT | O_EXCL, mode);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return fd;
        lockWhileNamed(fd);
        if (stillNamed(fd, path)) return fd;
        ::close(fd);
    }
}

// Files without a name (Linux), named through /proc once complete.
#ifdef O_TMPFILE
std::string unnamedPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A new file in `folder` without a name, or -1 where there is none: a file
// system that makes none, or no /proc to name it by later.
int createUnnamed(const std::string& folder, mode_t mode) {
    static const bool nameable = ::access("/proc/self/fd", F_OK) == 0;
    return nameable ? openFile(folder.empty() ? "." : folder, O_WRONLY | O_TMPFILE, mode) : -1;
}

// Gives the unnamed file `fd` the name `path`, which must be free; false
// with errno set when it is not.
bool nameUnnamed(int fd, const std::string& path) {
    return ::linkat(AT_FDCWD, unnamedPath(fd).c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}
#else
int createUnnamed(const std::string&, mode_t) { return -1; }

bool nameUnnamed(int, const std::string&) {
    errno = ENOTSUP;
    return false;
}
#endif

// Gives the unnamed file `fd` a temporary name in `folder`, left in
// `path`; false with errno set when it cannot.
bool nameUnnamedAside(int fd, const std::string& folder, std::string& path) {
    for (;;) {
        path = temporaryName(folder);
        if (nameUnnamed(fd, path)) return true;
        if (errno != EEXIST) {
            path.clear();
            return false;
        }
    }
}

// A file named aside lasts only until its rename. The process's end waits
// for the renames under way, so that a thread it stops part-way (a daemon
// thread of the interpreter, say) leaves no temporary; a rename that would
// start once the end has begun is not made, and the destination stays as
// it was.
std::atomic<int> renamesUnderWay{0};
std::atomic<bool> processEnding{false};

void waitForRenames() {
    processEnding = true;
    // Not for long: in a child forked from a thread in its rename, that
    // rename never ends.
    for (int waited = 0; renamesUnderWay.load() > 0 && waited < 1000; ++waited) ::usleep(1000);
}

void watchProcessEnd() {
    static const bool watched = [] {
        std::atexit(waitForRenames);
        ::pthread_atfork(nullptr, nullptr, [] { renamesUnderWay = 0; });
        return true;
    }();
    static_cast<void>(watched);
}

// Counts a rename under way for as long as it lives.
class RenameWindow {
public:
    RenameWindow() {
        watchProcessEnd();
        ++renamesUnderWay;
    }
    ~RenameWindow() { --renamesUnderWay; }
    RenameWindow(const RenameWindow&) = delete;
    RenameWindow& operator=(const RenameWindow&) = delete;

    // False once the process has begun to end.
    bool open() const { return !processEnding.load(); }
};

// The new file that takes a target's place: where the system makes one, a
// file without a name in the target's folder, named only once complete, so
// that a process that dies while it writes (or a daemon thread that the
// interpreter's end leaves part-way) leaves nothing; otherwise a file at a
// temporary name, left in `path`. Its permission bits are `mode` less the
// umask. A file that replaces another (not `fresh`) is named aside for the
// moment of the rename, so it is locked before it has a name; one for a
// new target takes the target's own name, never a temporary one.
int createReplacement(const std::string& folder, mode_t mode, bool fresh, std::string& path) {
    const int unnamed = createUnnamed(folder, mode);
    if (unnamed < 0) return createTemporary(folder, mode, path);
    if (!fresh) lockWhileNamed(unnamed);
    return unnamed;
}

// A new file that takes the target's place once it is complete, and is
// removed if it never does.
class Replacement {
public:
    Replacement(const std::string& folder, mode_t mode, bool fresh)
        : folder_(folder),
          fresh_(fresh),
          file_(createReplacement(folder, mode, fresh, path_)),
          error_(file_.isOpen() ? 0 : errno),
          unnamed_(file_.isOpen() && path_.empty()),
          // Kept open past the close that reports a failed write: it holds
          // the file's lock until the file has its place or is removed, and
          // names an unnamed file.
          kept_(file_.isOpen() ? ::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0) : -1) {
        if (file_.isOpen() && !kept_.isOpen()) {
            error_ = errno;
            if (!path_.empty()) ::unlink(path_.c_str());
        }
    }
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    ~Replacement() {
        if (error_ == 0 && !committed_ && !path_.empty()) ::unlink(path_.c_str());
    }

    // The system's reason when the file could not be created, or 0.
    int error() const { return error_; }
    Descriptor& file() { return file_; }
    // The file's status, read through the descriptor kept open.
    void readStatus(struct stat& status) const {
        if (::fstat(kept_.get(), &status) != 0) status = {};
    }

    // Gives the file the owner, group, permission bits and extended
    // attributes of the open file `old`, as far as the caller may: a file
    // whose owner cannot be given stays the caller's, with the old group
    // where the caller is one of it (else the one the folder gives), and
    // the system drops its set-user-ID bit as the caller writes it.
    void takeOver(int old, const WriteMessages& messages) {
        struct stat was {};
        struct stat now {};
        if (::fstat(old, &was) != 0 || ::fstat(file_.get(), &now) != 0) throw cannotOpen(messages, errno);
        const bool same = now.st_uid == was.st_uid && now.st_gid == was.st_gid;
        if (!same && ::fchown(file_.get(), was.st_uid, was.st_gid) != 0 && now.st_gid != was.st_gid) {
            static_cast<void>(::fchown(file_.get(), static_cast<uid_t>(-1), was.st_gid));
        }
        if (::fchmod(file_.get(), was.st_mode & 07777) != 0) throw cannotWrite(messages, errno);
        copyAttributes(old, file_.get());
    }

    // Puts the complete file in the target's place. An unnamed file for a
    // target that did not exist takes only a free name: one that a file
    // took meanwhile is left to it. One that replaces a file is named
    // aside first, for the moment of the rename.
    void commit(const std::string& target, const WriteMessages& messages) {
        if (unnamed_ && fresh_) {
            if (!nameUnnamed(kept_.get(), target)) throw cannotWrite(messages, errno);
            committed_ = true;
            return;
        }
        if (unnamed_) return renameUnnamed(target, messages);
        renameOver(target, messages);
    }

private:
    void renameUnnamed(const std::string& target, const WriteMessages& messages) {
        const RenameWindow window;
        if (!window.open()) throw cannotWrite(messages, ECANCELED);
        if (!nameUnnamedAside(kept_.get(), folder_, path_)) throw cannotWrite(messages, errno);
        renameOver(target, messages);
    }

    // A sticky folder lets only the owners of the old file and of the
    // folder replace it.
    void renameOver(const std::string& target, const WriteMessages& messages) {
        if (::rename(path_.c_str(), target.c_str()) != 0) {
            if (refusedByFolder(errno)) throw cannotReplace(messages, target, errno);
            throw cannotWrite(messages, errno);
        }
        committed_ = true;
    }

    std::string folder_;
    bool fresh_;
    std::string path_;
    Descriptor file_;
    int error_;
    bool unnamed_;
    Descriptor kept_;
    bool committed_ = false;
};

// Permission bits that only the owner has, while a new file that takes an
// old one's bits is written.
constexpr mode_t kOwnerOnly = 0600;

// Writes a new file beside the regular file `target`, a new file within
// `permissions`, and puts it in the target's place; the old file, if any,
// is never written. Refused, having changed nothing, in a folder that takes
// no new file.
void replaceWhole(const std::string& target, mode_t permissions, const WriteMessages& messages,
                  const OutputWriter& write, const WriteRequests& requests) {
    const std::size_t nameStart = target.rfind('/') + 1;
    if (nameStart == target.size()) throw cannotOpen(messages, EISDIR);
    const Descriptor old = writableFile(target, messages);
    Replacement replacement(target.substr(0, nameStart), old.isOpen() ? kOwnerOnly : kAnyPermissions & permissions,
                            !old.isOpen());
    if (replacement.error() != 0) {
        if (old.isOpen() && refusedByFolder(replacement.error())) {
            throw cannotReplace(messages, target, replacement.error());
        }
        throw cannotOpen(messages, replacement.error());
    }
    if (old.isOpen()) replacement.takeOver(old.get(), messages);
    // Its status is read once it has its place, which changes its change time.
    writeAndClose(replacement.file(), messages, write, {requests.digest, requests.times, nullptr});
    replacement.commit(target, messages);
    if (requests.status != nullptr) replacement.readStatus(requests.status->status);
}

// With a `check`, the output may be refused part-way: `check` refuses
// what `write` would before anything is written in place, and before a
// failure of the destination is reported, so that a refusal comes first.
void writeFile(const std::string& destination, mode_t permissions, const WriteMessages& messages,
               const OutputWriter& write, const OutputCheck& check, const WriteRequests& requests) {
    try {
        const WriteTarget target = writeTarget(destination, messages);
        if (requests.status != nullptr) requests.status->linked = target.linked;
        if (!target.inPlace) return replaceWhole(target.path, permissions, messages, write, requests);
        if (check) check();
        Descriptor file(openFile(destination, O_WRONLY | O_CREAT | O_TRUNC, 0666));
        if (!file.isOpen()) throw cannotOpen(messages, errno);
        writeAndClose(file, messages, write, requests);
    } catch (const DestinationError&) {
        if (check) check();
        throw;
    }
}

}  // namespace

void setSignalAnswer(SignalAnswer answer) { signalAnswer.store(answer); }

Digest digestOfFile(int fd) {
    constexpr std::size_t kPiece = 1 << 18;
    ContentDigest digest;
    std::unique_ptr<char[]> piece(new char[kPiece]);
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(fd, piece.get(), kPiece, offset);
        if (got < 0 && errno == EINTR && retriedAfterSignal()) continue;
        if (got < 0) throw std::system_error(errno, std::generic_category());
        if (got == 0) return digest.digest();
        digest.update(piece.get(), static_cast<std::size_t>(got));
        offset += got;
    }
}

mode_t outputPermissions(const std::string& source) {
    struct stat status {};
    if (::stat(source.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return kAnyPermissions;
    return (status.st_mode & kAnyPermissions) | S_IWUSR;
}

ByteImage::ByteImage(std::string_view bytes) {
    if (bytes.empty()) return;
    std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
    grow(bytes.size());
}

char* ByteImage::room(std::size_t count) {
    if (capacity_ - size_ < count) {
        const std::size_t capacity = std::max(size_ + count, 2 * capacity_);
        std::unique_ptr<char[]> data(new char[capacity]);
        adviseHugePages(data.get(), capacity);
        if (size_ != 0) std::memcpy(data.get(), data_.get(), size_);
        data_ = std::move(data);
        capacity_ = capacity;
    }
    return data_.get() + size_;
}

void ByteImage::grow(std::size_t count) { size_ += count; }

ByteImage readPackedImage(const std::string& path) { return readFileImage(path, true); }

std::string readXmlFile(const std::string& path) { return readFileBytes(path); }

ByteImage readXmlImage(const std::string& path) { return readFileImage(path, false); }

std::optional<TextPlace> placeInFile(const std::string& path, std::size_t offset) {
    const int fd = openFile(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    const Descriptor file(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    std::array<char, kReadChunk> chunk;
    PlaceCounter counter;
    while (counter.bytesAdded() < offset) {
        const ssize_t got = readSome(fd, chunk.data(), std::min(chunk.size(), offset - counter.bytesAdded()));
        if (got <= 0) return std::nullopt;
        counter.add({chunk.data(), static_cast<std::size_t>(got)});
    }
    return counter.place();
}

void writePackedFile(const std::string& path, const std::string& image, mode_t permissions,
                     const WriteRequests& requests) {
    writeFile(
        path, permissions, {"Can't open the file", "Can't write the file"},
        [&image](std::ostream& out) { out.write(image.data(), static_cast<std::streamsize>(image.size())); }, {},
        requests);
}

void writeXmlFile(const std::string& path, mode_t permissions, const OutputWriter& write, const OutputCheck& check,
                  const WriteRequests& requests) {
    const std::string named = (path.empty() ? std::string("<unspecified file>") : path) + ": ";
    writeFile(path, permissions, {named + "cannot open file", named + "write error"}, write, check, requests);
}

}  // namespace QVPack
