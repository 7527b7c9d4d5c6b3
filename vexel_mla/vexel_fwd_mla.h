// Entry point of the attention kernels for one element type: checks the record against the
// compiled configuration and enqueues the decode and combine kernels on `stream`. Defined in
// the per-type units; ends the process on a violated invariant or a runtime error.
#pragma once

#include "platform/runtime.h"
#include "vexel_mla/vexel_fwd_mla_params.h"

template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla(Vexel_fwd_mla_params& params, vexel::platform::Stream stream);
