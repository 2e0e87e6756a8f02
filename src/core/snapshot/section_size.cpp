/*
 * Builds the InvalidSnapshot refusal that check_section_size returns out of line, naming the
 * section, the element count and size, and the byte limit.
 */
#include "core/snapshot/section_size.h"

namespace morvid {


Status section_too_large(uint32_t id, const char* what, uint64_t count, uint64_t element_bytes) {
  return (invalid_snapshot("Too many " + std::string(what) + " for one snapshot: section " + std::to_string(id) +
                               " would need " + std::to_string(count) + " elements of " +
                               std::to_string(element_bytes) + " bytes, more than " +
                               std::to_string(kMaxSectionBytes) + " bytes"));
}

}  // namespace morvid
