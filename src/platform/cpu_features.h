// Processor features the vector kernels choose between.
#pragma once

namespace morvid {

// Whether the processor reports AVX and the operating system saves the
// 256-bit register state (CPUID.1:ECX bits 26-28 and XCR0 bits 1-2). Tested
// once per process and cached. Always false off x86-64.
bool cpu_has_avx();

}  // namespace morvid
