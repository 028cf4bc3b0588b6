#include "packed/PlaceWalk.hpp"

#include "format/TreeKeys.hpp"

namespace QVPack {
namespace {

constexpr std::uint32_t kUnknownId = UINT32_MAX;

}  // namespace

std::uint32_t NameIds::idOf(std::string_view name) {
    const auto [at, added] = ids_.try_emplace(name, static_cast<std::uint32_t>(texts_.size()));
    if (added) texts_.push_back(name);
    return at->second;
}

std::uint32_t Occurrences::next(std::uint32_t key) {
    if (key >= counts_.size()) counts_.resize(std::size_t{key} * 2 + 2);
    Count& count = counts_[key];
    const std::uint32_t owner = frames_.back().serial;
    if (count.owner != owner) {
        saved_.push_back({key, count});
        count = {owner, 0};
    }
    return ++count.count;
}

void Occurrences::close() {
    const std::size_t mark = frames_.back().savedMark;
    while (saved_.size() > mark) {
        counts_[saved_.back().key] = saved_.back().count;
        saved_.pop_back();
    }
    frames_.pop_back();
}

PlaceTrail::PlaceTrail(NameIds& names, std::size_t usableNames) : names_(names), ids_(usableNames, kUnknownId) {
    occurrences_.open();
}

Step PlaceTrail::step(std::uint16_t nameIndex, std::string_view name, bool attribute) {
    std::uint32_t& id = ids_[nameIndex];
    if (id == kUnknownId) id = names_.idOf(name);
    const std::uint32_t key = stepKey(id, attribute);
    return {key, occurrences_.next(key)};
}

std::string PlaceTrail::path() const {
    std::string path(kRootName);
    for (const Step step : open_) appendStep(path, step);
    return path;
}

std::string PlaceTrail::path(Step last) const {
    std::string path = this->path();
    appendStep(path, last);
    return path;
}

void PlaceTrail::appendStep(std::string& path, Step step) const {
    path += step.attribute() ? "/@" : "/";
    path += names_.text(step.nameId());
    if (step.occurrence > 1) path += "[" + std::to_string(step.occurrence) + "]";
}

}  // namespace QVPack
