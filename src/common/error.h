// The program's one error type. Operations return std::expected<T, Error>;
// an error travels upward unchanged and only the process entry prints it.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace qorva {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error that wraps an underlying one: the cause's own message and causes
  // follow this error's message in the diagnostic form.
  Error(std::string message, const Error& cause);

  const std::string& message() const { return message_; }

  // Underlying causes, outermost first.
  const std::vector<std::string>& causes() const { return causes_; }

  // The message, and when there are causes, a "Caused by:" block below it,
  // one numbered line per cause. This is what "Error: {}" shows.
  std::string diagnostic() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <typename T>
using Result = std::expected<T, Error>;

// The result of an operation that gives nothing back on success.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace qorva
