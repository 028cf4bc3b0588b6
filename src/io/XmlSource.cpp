#include "io/XmlSource.hpp"

#include <utility>

namespace QVPack {

XmlSource::XmlSource(const std::string& path, ContentDigest* read) : file_(readXmlImage(path)), fromFile_(true) {
    if (read != nullptr) read->update(file_.view().data(), file_.view().size());
    *file_.room(1) = '\0';
}

XmlSource::XmlSource(XmlText xml) : text_(std::move(xml.text)), fromFile_(false) {}

void XmlSource::release() {
    file_ = ByteImage();
    std::string().swap(text_);
}

}  // namespace QVPack
