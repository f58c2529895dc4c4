#include "libs/quorl/net/TextQueue.hpp"

namespace libs::quorl::net {

bool TextQueue::push(std::u16string&& text) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (texts_.size() >= maxTexts_ || text.size() > maxUnits_ - units_) return false;
  units_ += text.size();
  texts_.push_back(std::move(text));
  return true;
}

std::optional<std::u16string> TextQueue::pop() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (texts_.empty()) return std::nullopt;
  std::u16string text = std::move(texts_.front());
  texts_.pop_front();
  units_ -= text.size();
  return text;
}

void TextQueue::clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  texts_.clear();
  units_ = 0;
}

size_t TextQueue::size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return texts_.size();
}

}  // namespace libs::quorl::net
