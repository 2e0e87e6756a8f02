// The writer's one limit on a section: every section records its size in
// 32 bits, and the positions and ids inside the sections are 32-bit as well,
// each bounded by the size of the section that holds it, so checking the
// sizes covers them.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"
#include "util/limits.h"

namespace morvid {

// The refusal of check_section_size.
Status section_too_large(uint32_t id, const char* what, uint64_t count, uint64_t element_bytes);

// Refuses (InvalidSnapshot) `count` elements of `element_bytes` each that do
// not fit section `id`; `what` names them in the message. Checked for every
// node the writer takes: the passing case stays inline.
inline Status check_section_size(uint32_t id, const char* what, uint64_t count, uint64_t element_bytes) {
  if (count <= kMaxSectionBytes / element_bytes) return {};
  return section_too_large(id, what, count, element_bytes);
}

}  // namespace morvid
