// Pieces of the register command that are useful on their own.
#pragma once

#include "common/error.h"
#include "registry/naming.h"

namespace qorva::app {

// The register command's save step: under the registry lock, reads the file
// as it is now, drops the entries that a registry rebuilt from it would skip
// (without warnings: the command reported them when it read the file
// first), adds `record` (which the registry accepted earlier) and writes the
// file back. Fails with "Name already registered: {}" when another command
// took the name meanwhile, and with the file's error when it cannot be read;
// in both cases nothing is written. Blocks while another command holds the
// lock.
Status commit_registration(const registry::naming::NameRecord& record);

}  // namespace qorva::app
