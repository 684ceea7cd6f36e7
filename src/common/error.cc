/*
 * A wrapped error flattens its cause's chain into one list of messages, so every level of the
 * chain sits in a single vector. diagnostic renders that list below the message.
 */
#include "common/error.h"

namespace qorva {

Error::Error(std::string message, const Error& cause) : message_(std::move(message)) {
  causes_.reserve(cause.causes_.size() + 1);
  causes_.push_back(cause.message_);
  causes_.insert(causes_.end(), cause.causes_.begin(), cause.causes_.end());
}

std::string Error::diagnostic() const {
  std::string text = message_;
  if (causes_.empty())
    return text;
  text += "\n\nCaused by:";
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    text += "\n    ";
    // A lone cause is shown without an index.
    if (causes_.size() > 1)
      text += std::to_string(i) + ": ";
    text += causes_[i];
  }
  return text;
}

}  // namespace qorva
