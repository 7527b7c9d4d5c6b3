// Fibers: each thread of a block runs on a stack of its own, and the engine switches between
// the scheduler and them, and from one to the next, by hand. This is the one place that saves and
// loads a thread's machine state, and that tells AddressSanitizer (when built with it) of the
// switches.
#pragma once

#include "platform/emu/engine.h"

namespace vexel::emu {

// The saved context of a fiber that has not run yet, on stack `index` of this host thread's
// pool, set up so that the first switch to it calls entry(arg) with the calling thread's
// floating-point control state, and that names `who` to running_fiber(). entry calls
// fiber_entered() first and never returns. Null when the stack cannot be mapped.
void* start_fiber(unsigned index, void (*entry)(void*), void* arg, const FiberIdentity& who);
void fiber_entered();

// From the scheduler: runs the fiber saved at fiber_sp (on stack `index`), and those it hands
// the host thread on to, until one switches back; the scheduler's context is saved into
// *scheduler_sp.
void resume_fiber(void** scheduler_sp, void* fiber_sp, unsigned index);
// From a fiber: saves its context into *fiber_sp and goes back to the scheduler. A `finished`
// fiber is never resumed.
void return_to_scheduler(void** fiber_sp, void* scheduler_sp, bool finished);
// From a fiber: saves its context into *fiber_sp and runs the fiber saved at next_sp (on stack
// `next_index`) until that one switches on; going from thread to thread without the
// scheduler's stack in between halves the switches. A `finished` fiber is never resumed.
void switch_fiber(void** fiber_sp, void* next_sp, unsigned next_index, bool finished);

// Whether the address lies on the guard page of one of this host thread's fiber stacks.
bool on_fiber_guard_page(const void* address);

}  // namespace vexel::emu
