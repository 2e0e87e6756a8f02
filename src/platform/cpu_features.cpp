/*
 * Detects AVX and FMA once per process through CPUID and XCR0, keeping each answer in a
 * function-local static, and counts the cores the affinity mask allows.
 */
#include "platform/cpu_features.h"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace morvid {
namespace {

bool detect_avx() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  constexpr unsigned kXsave = 1u << 26, kOsXsave = 1u << 27, kAvx = 1u << 28;
  if ((ecx & (kXsave | kOsXsave | kAvx)) != (kXsave | kOsXsave | kAvx)) return false;
  // XGETBV with ECX = 0 reads XCR0; written as bytes so that no -mxsave is needed.
  uint32_t xcr0_lo = 0, xcr0_hi = 0;
  __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  // Bits 1 and 2 of XCR0 show the system saves SSE and AVX register state; both must be set.
  return (xcr0_lo & 0x6u) == 0x6u;
#else
  return false;
#endif
}

bool detect_fma() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  constexpr unsigned kFma = 1u << 12;
  // FMA counts only alongside AVX, so this also consults the cached AVX answer.
  return (ecx & kFma) != 0 && cpu_has_avx();
#else
  return false;
#endif
}

}  // namespace

bool cpu_has_fma() {
  static const bool has = detect_fma();
  return has;
}

bool cpu_has_avx() {
  static const bool has = detect_avx();
  return has;
}

size_t usable_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<size_t>(count);
  }
  // Reached when the mask cannot be read or is empty; gives at least 1 even when the thread count
  // is unknown (0).
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace morvid
