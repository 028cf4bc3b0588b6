#include "io/XmlSource.hpp"

#include <utility>

namespace QVPack {

XmlSource::XmlSource(const std::string& path) : file_(readXmlImage(path)), fromFile_(true) {
    *file_.room(1) = '\0';
}

XmlSource::XmlSource(XmlText xml) : text_(std::move(xml.text)), fromFile_(false) {}

void XmlSource::release() {
    file_ = ByteImage();
    std::string().swap(text_);
}

}  // namespace QVPack
