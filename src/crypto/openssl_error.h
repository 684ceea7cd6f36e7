// Descriptions of OpenSSL failures, for error values and fatal messages.
// Included only by the crypto module's own sources.
#pragma once

#include <string>
#include <string_view>

namespace qorva::crypto {

// The description of the most recent error on this thread's OpenSSL error
// queue, or a generic text when the queue is empty. Clears the queue.
std::string openssl_error_description();

// Writes "qorva: fatal: {message}" to standard error and aborts. For
// failures that leave the caller no sound way to go on.
[[noreturn]] void die(std::string_view message);

}  // namespace qorva::crypto
