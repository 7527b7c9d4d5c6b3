// Module entry point and operator registration. Loading the shared object registers the
// operators; the Python module itself carries nothing.
#include "torch-ext/torch_binding.h"

#include <Python.h>

#include <torch/library.h>

#if defined(VEXEL_EMULATED)
#define VEXEL_DISPATCH_KEY CPU  // CPU tensors stand for the emulated device's memory
#else
#define VEXEL_DISPATCH_KEY CUDA
#endif

#define VEXEL_STRINGIFY_(x) #x
#define VEXEL_STRINGIFY(x) VEXEL_STRINGIFY_(x)
#define VEXEL_CONCAT_(a, b) a##b
#define VEXEL_CONCAT(a, b) VEXEL_CONCAT_(a, b)

TORCH_LIBRARY(VEXEL_OPS_NAMESPACE, m) {
  m.def(
      "get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]");
  m.impl("get_mla_metadata", c10::DispatchKey::VEXEL_DISPATCH_KEY, &vexel::get_mla_metadata);
  m.impl("get_mla_metadata", c10::DispatchKey::Meta, &vexel::get_mla_metadata_meta);
  m.def(
      "mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor! vcache_, int head_size_v, Tensor! "
      "seqlens_k, Tensor! block_table, float softmax_scale, bool is_causal_, Tensor! "
      "tile_scheduler_metadata, Tensor! num_splits) -> Tensor[]");
  m.impl("mha_fwd_kvcache_mla", c10::DispatchKey::VEXEL_DISPATCH_KEY, &vexel::mha_fwd_kvcache_mla);
  m.impl("mha_fwd_kvcache_mla", c10::DispatchKey::Meta, &vexel::mha_fwd_kvcache_mla_meta);
  m.def(
      "mha_fwd_kvcache_mla_fp8(Tensor q, Tensor kcache, int head_size_v, Tensor seqlens_k, Tensor "
      "block_table, float softmax_scale, bool is_causal_, Tensor tile_scheduler_metadata, Tensor "
      "num_splits, Tensor kv_scale) -> Tensor[]");
  m.impl("mha_fwd_kvcache_mla_fp8", c10::DispatchKey::VEXEL_DISPATCH_KEY,
         &vexel::mha_fwd_kvcache_mla_fp8);
  m.impl("mha_fwd_kvcache_mla_fp8", c10::DispatchKey::Meta, &vexel::mha_fwd_kvcache_mla_fp8_meta);
  m.def(
      "mla_metadata(Tensor cache_seqlens, int num_heads_per_head_k, int num_heads_k) -> Tensor[]");
  m.impl("mla_metadata", c10::DispatchKey::VEXEL_DISPATCH_KEY, &vexel::mla_metadata);
  m.impl("mla_metadata", c10::DispatchKey::Meta, &vexel::mla_metadata_meta);
  m.def(
      "mla_decode(Tensor q, Tensor kv_cache, Tensor block_table, Tensor cache_seqlens, Tensor "
      "tile_scheduler_metadata, Tensor num_splits, float softmax_scale, bool causal, Tensor? "
      "kv_scale) -> Tensor[]");
  m.impl("mla_decode", c10::DispatchKey::VEXEL_DISPATCH_KEY, &vexel::mla_decode);
  m.impl("mla_decode", c10::DispatchKey::Meta, &vexel::mla_decode_meta);
  m.def(
      "mla_decode_into(Tensor q, Tensor kv_cache, Tensor block_table, Tensor cache_seqlens, Tensor "
      "tile_scheduler_metadata, Tensor num_splits, float softmax_scale, bool causal, Tensor? "
      "kv_scale, Tensor(a!) out, Tensor(b!)? softmax_lse) -> ()");
  m.impl("mla_decode_into", c10::DispatchKey::VEXEL_DISPATCH_KEY, &vexel::mla_decode_into);
  m.impl("mla_decode_into", c10::DispatchKey::Meta, &vexel::mla_decode_into_meta);
  m.def(
      "write_kv_cache(Tensor(a!) kv_cache, Tensor new_latent, Tensor slot_mapping, Tensor? "
      "kv_scale=None) -> ()");
  m.impl("write_kv_cache", c10::DispatchKey::VEXEL_DISPATCH_KEY, &vexel::write_kv_cache);
  m.impl("write_kv_cache", c10::DispatchKey::Meta, &vexel::write_kv_cache_meta);
#if defined(VEXEL_EMULATED)
  // A GPU's tensors reach this build where the GPU is not the one the kernels are built for.
  for (const char* name : {"get_mla_metadata", "mha_fwd_kvcache_mla", "mha_fwd_kvcache_mla_fp8",
                           "mla_metadata", "mla_decode", "mla_decode_into", "write_kv_cache"}) {
    m.impl(name, c10::DispatchKey::CUDA,
           torch::CppFunction::makeFromBoxedFunction<&vexel::refuse_gpu_tensors>());
  }
#endif
}

static PyModuleDef vexel_module = {
    PyModuleDef_HEAD_INIT,
    VEXEL_STRINGIFY(VEXEL_OPS_NAMESPACE),
    nullptr,
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

extern "C" PyMODINIT_FUNC VEXEL_CONCAT(PyInit_, VEXEL_OPS_NAMESPACE)() {
  return PyModule_Create2(&vexel_module, 3);
}
