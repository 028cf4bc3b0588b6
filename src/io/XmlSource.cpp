/*
 * Keeps the text to decode in one of two buffers, by its origin; placeOf uses neither, so it can
 * still be asked after release.
 */
#include "io/XmlSource.hpp"


namespace QVPack {

XmlSource::XmlSource(const std::string& path, ContentDigest* read)
    : file_(readXmlImage(path)), fromFile_(true), path_(path) {
    if (read != nullptr) read->update(file_.view().data(), file_.view().size());
    *file_.room(1) = '\0';
}

XmlSource::XmlSource(XmlText xml) : text_(xml.text), fromFile_(false), original_(xml.text) {}

void XmlSource::release() {
    file_ = ByteImage();
    // Swapping with a temporary gives up the string's memory, which clear() may keep.
    std::string().swap(text_);
}

std::optional<TextPlace> XmlSource::placeOf(std::size_t offset) const {
    if (!fromFile_) return placeIn(original_, offset);
    return placeInFile(path_, offset);
}

}  // namespace QVPack
