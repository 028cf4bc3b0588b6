#include "format/XmlSource.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "format/Files.hpp"

namespace QVPack {

XmlSource::XmlSource(const std::string& path) {
    if (!map(path)) text_ = readXmlFile(path);
}

XmlSource::XmlSource(XmlText xml) : text_(std::move(xml.text)) {}

XmlSource::~XmlSource() { release(); }

namespace {

// The system fills the rest of a mapping's last page with zeros: a file
// whose size is not a whole number of pages ends with a zero byte there.
bool isMappable(const struct stat& status) {
    const long page = ::sysconf(_SC_PAGESIZE);
    return S_ISREG(status.st_mode) && status.st_size > 0 && page > 0 && status.st_size % page != 0;
}

}  // namespace

// Only a regular file is opened here: opening a pipe would take it from
// the reading that follows.
bool XmlSource::map(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !isMappable(status)) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    const bool mappable = ::fstat(fd, &status) == 0 && isMappable(status);
    void* mapping = MAP_FAILED;
    if (mappable) mapping = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapping == MAP_FAILED) return false;
    ::madvise(mapping, static_cast<std::size_t>(status.st_size), MADV_SEQUENTIAL);
    mapped_ = static_cast<const char*>(mapping);
    mappedSize_ = static_cast<std::size_t>(status.st_size);
    return true;
}

std::string XmlSource::take() {
    std::string text = mapped_ ? std::string(view()) : std::move(text_);
    release();
    return text;
}

void XmlSource::release() {
    if (mapped_) ::munmap(const_cast<char*>(mapped_), mappedSize_);
    mapped_ = nullptr;
    mappedSize_ = 0;
    std::string().swap(text_);
}

}  // namespace QVPack
