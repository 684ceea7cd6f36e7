#include "main/commands.h"

namespace qorva::app {

Status register_command(const interface::cli::Register&) {
  return fail("the register command is not built yet");
}

Status resolve_command(const interface::cli::Resolve&) {
  return fail("the resolve command is not built yet");
}

}  // namespace qorva::app
