// Machine probes: the GPU through NVIDIA's management library (machine/nvml.h) or, where that
// cannot answer, nvidia-smi; and the user's idle time through xprintidle. Where
// CUDA_VISIBLE_DEVICES names GPUs, the GPU probes look at those alone (machine/visible.h). Every
// GPU failure carries err_no_gpu and every idle failure err_no_idle_source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hv::machine {

// "machine: no usable NVIDIA GPU"
const Error& err_no_gpu();
// "machine: no idle source"
const Error& err_no_idle_source();

struct GpuInfo {
  std::string name;
  int64_t vram_mb = 0;
  int64_t index = -1;  // the driver's index and the UUID, known where CUDA_VISIBLE_DEVICES is set
  std::string uuid;
};

// The first (visible) GPU's name (at most 200 bytes) and memory figure.
hv::Result<GpuInfo> probe();
// Whether any (visible) GPU is busy (utilisation above 10 percent, or unknown). Idle without a
// question to the GPU when every NVIDIA GPU is runtime-suspended (machine/runtime_pm.h).
hv::Result<bool> gpu_busy();
// Seconds since the last user input on $DISPLAY.
hv::Result<double> idle_seconds();

// Internals, exposed for tests and fuzzing.
struct GpuCard {
  std::string name;
  int64_t vram_mb = 0;
  int64_t util_percent = 0;
  bool util_known = false;
  int64_t index = -1;  // the driver's index and the UUID, known where CUDA_VISIBLE_DEVICES is set
  std::string uuid;
};
// A line of nvidia-smi's answer to the query by name, memory and utilisation.
bool parse_card(std::string_view line, GpuCard& out);
std::vector<GpuCard> parse_cards(std::string_view output);
// A line of the query that begins with the index and the UUID, asked where CUDA_VISIBLE_DEVICES
// is set; every field must read for the card to count.
bool parse_indexed_card(std::string_view line, GpuCard& out);
std::vector<GpuCard> parse_indexed_cards(std::string_view output);
hv::Result<double> parse_idle_output(std::string_view output);

// Where nvidia-smi is looked for when it is not on PATH, in search order.
const std::vector<std::string>& smi_fallback_paths();
// nvidia-smi on PATH, else the first of `fallbacks` that exists and is not a directory.
hv::Result<std::string> find_smi(const std::vector<std::string>& fallbacks = smi_fallback_paths());
// Every card visible (at least one on success): NVML's answer, or nvidia-smi's where NVML cannot
// answer.
hv::Result<std::vector<GpuCard>> query_cards();
// Runs a program for at most 5 seconds and returns its standard output.
hv::Result<std::string> run_tool(const std::string& program, const std::vector<std::string>& args);
// The first piece of s between runs of white space; empty when there is none.
std::string_view first_field(std::string_view s);

}  // namespace hv::machine
