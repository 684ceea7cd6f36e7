// The main body of the program: logging, the command line, one command.
#pragma once

#include <asio/awaitable.hpp>

#include "common/error.h"

namespace qorva::app {

// Installs logging, parses the command line (help and usage errors end the
// process there) and runs the chosen command to completion. Its outcome is
// the command's.
asio::awaitable<Status> main_body(int argc, char** argv);

}  // namespace qorva::app
