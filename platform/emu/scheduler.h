// What the other parts of the engine need of the block scheduler (engine.h has the rest).
#pragma once

#include "platform/emu/engine.h"

namespace vexel::emu {

// The thread whose kernel code runs on this host thread right now, or null (scheduler code,
// host code, or a block that has already aborted).
Thread* thread_in_kernel_code();
// Its block, off the fiber stacks (current_block() reads the stack it runs on).
const Block& block_in_kernel_code();
// The name of the kernel this host thread runs blocks of, for reports.
const char* running_kernel_name();
// Ends the current block after a memory fault in its kernel code; the faulting thread is
// never resumed.
[[noreturn]] void abandon_faulted_thread();

}  // namespace vexel::emu
