// The process's memory allocator, set up for what this program does at
// scale: build maps of millions of small entries, free them, and build the
// next.
#pragma once

namespace qorva {

// Called once at the start of the process, before other threads exist.
void tune_allocator();

}  // namespace qorva
