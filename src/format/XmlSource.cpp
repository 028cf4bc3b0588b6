/*
 * Holds XML text as a file's image or as a string handed in.
 */
#include "format/XmlSource.hpp"

#include <utility>

namespace QVPack {

XmlSource::XmlSource(const std::string& path) : file_(readXmlImage(path)), fromFile_(true) {
    *file_.room(1) = '\0';
}

XmlSource::XmlSource(XmlText xml) : text_(std::move(xml.text)), fromFile_(false) {}

std::string XmlSource::take() {
    std::string text = fromFile_ ? std::string(view()) : std::move(text_);
    release();
    return text;
}

void XmlSource::release() {
    file_ = ByteImage();
    // The swap frees the string's memory, which clear() may keep.
    std::string().swap(text_);
}

}  // namespace QVPack
