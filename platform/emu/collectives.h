// What the block scheduler needs of the barriers and warp collectives (engine.h has the rest).
#pragma once

#include "platform/emu/engine.h"

namespace vexel::emu {

// Wakes the threads waiting on barrier `id` and opens it for the next round.
void release_barrier(Block& b, int id);
// Fails when a lane that the warp's open collective waits for has exited or does not exist.
void check_warp_meeting(Block& b, unsigned warp);

}  // namespace vexel::emu
