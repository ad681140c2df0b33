// Machine probes: the GPU through nvidia-smi and the user's idle time through xprintidle.
// Every GPU failure carries ErrNoGPU and every idle failure ErrNoIdleSource.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hv::machine {

// "machine: no usable NVIDIA GPU"
const Error& ErrNoGPU();
// "machine: no idle source"
const Error& ErrNoIdleSource();

struct GPUInfo {
  std::string name;
  int64_t vramMB = 0;
};

// The first GPU's name (at most 200 bytes) and memory figure.
hv::Result<GPUInfo> Probe();
// Whether any GPU is busy (utilisation above 10 percent, or unknown).
hv::Result<bool> GPUBusy();
// Seconds since the last user input on $DISPLAY.
hv::Result<double> IdleSeconds();

// Internals, exposed for tests and fuzzing.
struct gpuCard {
  std::string name;
  int64_t vramMB = 0;
  int64_t utilPercent = 0;
  bool utilKnown = false;
};
bool parseCard(std::string_view line, gpuCard& out);
std::vector<gpuCard> parseCards(std::string_view output);
hv::Result<double> parseIdleOutput(std::string_view output);

// Where nvidia-smi is looked for when it is not on PATH, in search order.
const std::vector<std::string>& smiFallbackPaths();
// nvidia-smi on PATH, else the first of `fallbacks` that exists and is not a directory.
hv::Result<std::string> findSMI(const std::vector<std::string>& fallbacks = smiFallbackPaths());
// Every card nvidia-smi lists (at least one on success).
hv::Result<std::vector<gpuCard>> queryCards();
// Runs a program for at most 5 seconds and returns its standard output.
hv::Result<std::string> runTool(const std::string& program, const std::vector<std::string>& args);
// The first piece of s between runs of white space; empty when there is none.
std::string_view firstField(std::string_view s);
// At most n bytes of s, cut back to a character boundary; nothing appended.
std::string_view truncate(std::string_view s, size_t n);

}  // namespace hv::machine
