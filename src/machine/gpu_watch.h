// What the GPU's holds watch besides the load: how hot the agent's GPUs are, and which compute
// processes run on them. Asked through NVML (machine/nvml.h), or nvidia-smi where NVML cannot
// answer, for the GPUs CUDA_VISIBLE_DEVICES leaves (every GPU without it); a runtime-suspended GPU
// is asked nothing (machine/runtime_pm.h): it runs nothing and is cool, and a question would wake
// it. Every failure for want of a GPU carries err_no_gpu.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hv::machine {

// The GPU core's temperature of each visible GPU in degrees Celsius; none while every NVIDIA GPU
// is runtime-suspended.
hv::Result<std::vector<int64_t>> gpu_temperatures();

// The process ids of the compute processes on the visible GPUs; none while every NVIDIA GPU is
// runtime-suspended.
hv::Result<std::vector<int64_t>> gpu_compute_pids();

// Internals, exposed for tests and fuzzing: a line of nvidia-smi's answer that begins with two
// fields (an index and a UUID to --query-gpu=index,uuid,FIELD; a UUID and a pid to
// --query-compute-apps=gpu_uuid,pid) and the rest, which may be empty.
struct SmiRow {
  std::string first;
  std::string second;
  std::string rest;
};
std::vector<SmiRow> parse_smi_rows(std::string_view output);

}  // namespace hv::machine
