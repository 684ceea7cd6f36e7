// The commands' console. Every write is flushed at once, so a user piping the
// output into another program sees each line when it is written, and the log
// lines, which share standard output, stay in order with it.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace qorva::console {

// `text` followed by a line break, on standard output.
void out(std::string_view text);

// `text` followed by a line break, on standard error.
void err(std::string_view text);

// Reads standard input up to and including the next line break, or to its
// end, and keeps nothing of it: a line of any length costs no memory. End of
// input counts as a line; a read error is an error value.
Status skip_line();

}  // namespace qorva::console
