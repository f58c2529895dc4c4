/*
 * Formats a process event for logs, naming the three known ids.
 */
#include "libs/quorl/util/ProcessEvent.hpp"

#include "libs/quorl/util/ShellProcess.hpp"
#include "libs/quorl/util/Text.hpp"

namespace libs::quorl::util {

std::u16string ProcessEvent::toString() const {
  static constexpr const char16_t* NAMES[] = {u"STARTED", u"STOPPED", u"LINE_READ"};
  // Ids start at 1, so STOPPED (2) is NAMES[1]; any other id, such as 7, prints as "7".
  std::u16string name = id_ >= STARTED && id_ <= LINE_READ ? NAMES[id_ - 1] : Text::toText(id_);
  return u"ProcessEvent (id=" + name + u", data=[" + data_.value_or(u"null") + u"], src=[" +
         (source_ ? source_->toString() : u"null") + u"])";
}

}  // namespace libs::quorl::util
