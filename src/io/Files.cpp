#include "io/Files.hpp"

#include <fcntl.h>
#include <pthread.h>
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

#include "io/HugePages.hpp"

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

// A destination that could not be opened or written, told apart from what
// the output itself refuses.
class DestinationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

DestinationError cannotOpen(const WriteMessages& messages) { return DestinationError(messages.cannotOpen); }

DestinationError cannotWrite(const WriteMessages& messages, int error) {
    return DestinationError(messages.cannotWrite + ": " + std::system_category().message(error));
}

// A regular file that a new file may not replace in its folder, which is
// not written in place either.
DestinationError cannotReplace(const WriteMessages& messages, const std::string& target, int error) {
    return DestinationError(messages.cannotOpen + ": no new file may take the place of " + target +
                            " in its folder (" + std::system_category().message(error) + ")");
}

DestinationError linkNotFollowed(const WriteMessages& messages, const std::string& link) {
    return DestinationError(messages.cannotOpen + ": the symbolic link " + link +
                            " is not followed: it belongs to another user, in a sticky folder that all may write");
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

// A file read whole into a ByteImage: the size the file reports (and one
// byte more, to meet its end) in one go, then whatever more there is in
// pieces of growing size.
std::optional<ByteImage> readFileImage(const std::string& path) {
    const Descriptor file(openFile(path, O_RDONLY));
    struct stat status {};
    if (!file.isOpen() || ::fstat(file.get(), &status) != 0 || S_ISDIR(status.st_mode)) return std::nullopt;
    ByteImage image;
    std::size_t want = S_ISREG(status.st_mode) ? static_cast<std::size_t>(status.st_size) + 1 : kReadChunk;
    for (;;) {
        const ssize_t got = readSome(file.get(), image.room(want), want);
        if (got < 0) return std::nullopt;
        if (got == 0) return image;
        image.grow(static_cast<std::size_t>(got));
        want = image.spare() != 0 ? image.spare() : std::max(kReadChunk, image.view().size());
    }
}

// A stream buffer in front of a file descriptor that keeps the system's
// reason for the first write that failed.
class DescriptorBuffer : public std::streambuf {
public:
    explicit DescriptorBuffer(int fd) : fd_(fd), buffer_(new char[kWriteBuffer]) {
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
        while (size > 0) {
            const ssize_t written = ::write(fd_, data, size);
            if (written < 0) {
                if (errno == EINTR && retriedAfterSignal()) continue;
                error_ = errno;
                return false;
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }

    int fd_;
    std::unique_ptr<char[]> buffer_;
    int error_ = 0;
};

// Runs `write` into the open file and closes it; throws the write message
// with the system's reason when a write or the close fails.
void writeAndClose(Descriptor& file, const WriteMessages& messages, const OutputWriter& write) {
    DescriptorBuffer buffer(file.get());
    std::ostream out(&buffer);
    try {
        write(out);
    } catch (...) {
        if (buffer.error() != 0) throw cannotWrite(messages, buffer.error());
        throw;
    }
    out.flush();
    if (buffer.error() != 0) throw cannotWrite(messages, buffer.error());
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
        if (::lstat(path.c_str(), &status) != 0) return {path.native(), false};
        if (!S_ISLNK(status.st_mode)) return {path.native(), !S_ISREG(status.st_mode)};
        if (!mayFollow(path, status)) throw linkNotFollowed(messages, path.native());
        if (namesAnOpenFile(path.native())) break;
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(path, error);
        if (error) break;
        path = path.parent_path() / target;
    }
    // Opening it directly reports what is wrong (a loop of links, say).
    return {destination, true};
}

// The regular file at `path`, which the links to it were followed to,
// opened once it is known that it may be written; not open when there is
// no such file.
Descriptor writableFile(const std::string& path, const WriteMessages& messages) {
    const int fd = openFile(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0 && errno != ENOENT) throw cannotOpen(messages);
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

// The name of a new temporary file in `folder`: ".qvxml-PID-N.tmp", the
// form the qvxml command removes once that process has ended, so a crash
// leaves nothing that lasts. N counts from a random start, so that names
// the command gives its own temporaries in this process do not meet it.
std::string temporaryName(const std::string& folder) {
    static std::atomic<std::uint64_t> next{std::random_device{}()};
    std::array<char, 48> name{};
    std::snprintf(name.data(), name.size(), ".qvxml-%ld-%llx.tmp", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(next++));
    return folder + name.data();
}

// Creates a new file at a temporary name in `folder`, with the permission
// bits `mode` less the umask, which it leaves in `path`; its descriptor, or
// -1 with errno set.
int createTemporary(const std::string& folder, mode_t mode, std::string& path) {
    for (;;) {
        path = temporaryName(folder);
        const int fd = openFile(path, O_WRONLY | O_CREAT | O_EXCL, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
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
// umask.
int createReplacement(const std::string& folder, mode_t mode, std::string& path) {
    const int unnamed = createUnnamed(folder, mode);
    return unnamed >= 0 ? unnamed : createTemporary(folder, mode, path);
}

// A new file that takes the target's place once it is complete, and is
// removed if it never does.
class Replacement {
public:
    Replacement(const std::string& folder, mode_t mode, bool fresh)
        : folder_(folder),
          fresh_(fresh),
          file_(createReplacement(folder, mode, path_)),
          error_(file_.isOpen() ? 0 : errno),
          // An unnamed file is named by its descriptor, kept open past the
          // close that reports a failed write.
          kept_(file_.isOpen() && path_.empty() ? ::dup(file_.get()) : -1) {
        if (file_.isOpen() && path_.empty() && !kept_.isOpen()) error_ = errno;
    }
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    ~Replacement() {
        if (error_ == 0 && !committed_ && !path_.empty()) ::unlink(path_.c_str());
    }

    // The system's reason when the file could not be created, or 0.
    int error() const { return error_; }
    Descriptor& file() { return file_; }

    // Gives the file the owner, group, permission bits and extended
    // attributes of the open file `old`, as far as the caller may: a file
    // whose owner cannot be given stays the caller's, with the old group
    // where the caller is one of it (else the one the folder gives), and
    // the system drops its set-user-ID bit as the caller writes it.
    void takeOver(int old, const WriteMessages& messages) {
        struct stat was {};
        struct stat now {};
        if (::fstat(old, &was) != 0 || ::fstat(file_.get(), &now) != 0) throw cannotOpen(messages);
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
        if (kept_.isOpen() && fresh_) {
            if (!nameUnnamed(kept_.get(), target)) throw cannotWrite(messages, errno);
            committed_ = true;
            return;
        }
        if (kept_.isOpen()) return renameUnnamed(target, messages);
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
                  const OutputWriter& write) {
    const std::size_t nameStart = target.rfind('/') + 1;
    if (nameStart == target.size()) throw cannotOpen(messages);
    const Descriptor old = writableFile(target, messages);
    Replacement replacement(target.substr(0, nameStart), old.isOpen() ? kOwnerOnly : kAnyPermissions & permissions,
                            !old.isOpen());
    if (replacement.error() != 0) {
        if (old.isOpen() && refusedByFolder(replacement.error())) {
            throw cannotReplace(messages, target, replacement.error());
        }
        throw cannotOpen(messages);
    }
    if (old.isOpen()) replacement.takeOver(old.get(), messages);
    writeAndClose(replacement.file(), messages, write);
    replacement.commit(target, messages);
}

// With a `check`, the output may be refused part-way: `check` refuses
// what `write` would before anything is written in place, and before a
// failure of the destination is reported, so that a refusal comes first.
void writeFile(const std::string& destination, mode_t permissions, const WriteMessages& messages,
               const OutputWriter& write, const OutputCheck& check = {}) {
    try {
        const WriteTarget target = writeTarget(destination, messages);
        if (!target.inPlace) return replaceWhole(target.path, permissions, messages, write);
        if (check) check();
        Descriptor file(openFile(destination, O_WRONLY | O_CREAT | O_TRUNC, 0666));
        if (!file.isOpen()) throw cannotOpen(messages);
        writeAndClose(file, messages, write);
    } catch (const DestinationError&) {
        if (check) check();
        throw;
    }
}

}  // namespace

void setSignalAnswer(SignalAnswer answer) { signalAnswer.store(answer); }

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

ByteImage readPackedImage(const std::string& path) {
    std::optional<ByteImage> image = readFileImage(path);
    if (!image) throw std::runtime_error("File not found");
    return std::move(*image);
}

ByteImage readXmlImage(const std::string& path) {
    std::optional<ByteImage> image = readFileImage(path);
    if (!image) throw std::runtime_error("XML parsing error");
    return std::move(*image);
}

void writePackedFile(const std::string& path, const std::string& image, mode_t permissions) {
    writeFile(path, permissions, {"Can't open the file", "Can't write the file"},
              [&image](std::ostream& out) { out.write(image.data(), static_cast<std::streamsize>(image.size())); });
}

void writeXmlFile(const std::string& path, mode_t permissions, const OutputWriter& write, const OutputCheck& check) {
    const std::string named = (path.empty() ? std::string("<unspecified file>") : path) + ": ";
    writeFile(path, permissions, {named + "cannot open file", named + "write error"}, write, check);
}

}  // namespace QVPack
