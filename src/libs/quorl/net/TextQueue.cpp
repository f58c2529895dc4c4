#include "libs/quorl/net/TextQueue.hpp"

namespace libs::quorl::net {

namespace {

size_t unitsOf(const SharedText& text) { return (*text)->size(); }

}  // namespace

bool TextQueue::fits(size_t units) const { return ownTexts_ < maxTexts_ && units <= maxUnits_ - ownUnits_; }

void TextQueue::add(SharedText text, bool own) {
  const size_t units = unitsOf(text);
  units_ += units;
  if (own) {
    ++ownTexts_;
    ownUnits_ += units;
  }
  texts_.push_back({std::move(text), own});
}

bool TextQueue::push(std::u16string&& text) {
  if (!fits(text.size())) return false;
  add(shareText(std::move(text)), true);
  return true;
}

bool TextQueue::offer(SharedText text, size_t highWater) {
  if (units_ > highWater) return false;
  add(std::move(text), false);
  return true;
}

SharedText TextQueue::pop() {
  if (texts_.empty()) return nullptr;
  Entry entry = std::move(texts_.front());
  texts_.pop_front();
  const size_t units = unitsOf(entry.text);
  units_ -= units;
  if (entry.own) {
    --ownTexts_;
    ownUnits_ -= units;
  }
  return std::move(entry.text);
}

void TextQueue::clear() {
  texts_.clear();
  ownTexts_ = 0;
  ownUnits_ = 0;
  units_ = 0;
}

size_t TextQueue::size() const { return texts_.size(); }

size_t TextQueue::units() const { return units_; }

}  // namespace libs::quorl::net
