// The memory a block sees beyond the host's: its shared window, and the recovery from faults
// that kernel code raises.
#pragma once

#include <cstddef>

namespace vexel::emu {

// This host thread's shared window, at least `bytes` long: dynamic shared memory, 1024-byte
// aligned as the swizzled tile layouts need. Blocks run on the thread one after the other
// and reuse it.
unsigned char* shared_window(std::size_t bytes);

// Makes a memory fault in kernel code abort its block instead of the process (once per
// process).
void install_fault_handlers();
// The fault handler must not run on a fiber stack that has just overflowed (once per host
// thread).
void ensure_alternate_signal_stack();
// A kernel thread's vector access of `bytes` at an address that is not a multiple of them: the
// GPU faults, and so does the block, as for a memory fault.
[[noreturn]] void fault_misaligned(const void* address, int bytes);

}  // namespace vexel::emu
