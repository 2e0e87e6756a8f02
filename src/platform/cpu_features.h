// Processor features the vector kernels choose between, and the cores
// the parallel work may use.
#pragma once

#include <cstddef>

namespace morvid {

// Whether the processor reports AVX and the operating system saves the
// 256-bit register state (CPUID.1:ECX bits 26-28 and XCR0 bits 1-2). Tested
// once per process and cached. Always false off x86-64.
bool cpu_has_avx();

// Whether the processor also reports fused multiply-add on those registers
// (CPUID.1:ECX bit 12), with cpu_has_avx() true. Cached likewise.
bool cpu_has_fma();

// The cores this process may run on (at least 1): those its affinity mask
// allows, as a process pinned to a few cores runs no more threads at once
// than that.
size_t usable_cores();

}  // namespace morvid
