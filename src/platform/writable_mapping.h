// A shared, writable memory mapping of the first bytes of a file, grown with
// the file. A store through it lands in the same page cache that a read()
// of the file sees, so another process reads it at once and a crash of this
// process keeps it, as a write() would; a sync of the file forces it to
// stable storage. Growing reserves the file's new blocks first, so that a
// full disk is an error from grow(), never a SIGBUS at a store. Touching a
// mapped page wholly past the file's end kills the process, so the owner
// drops the mapping before it shrinks the file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file.h"
#include "util/error.h"

namespace morvid {

class WritableMapping {
 public:
  WritableMapping() = default;
  ~WritableMapping();
  WritableMapping(WritableMapping&& other) noexcept;
  WritableMapping& operator=(WritableMapping&& other) noexcept;
  WritableMapping(const WritableMapping&) = delete;
  WritableMapping& operator=(const WritableMapping&) = delete;

  // Makes the file at least `length` bytes long, its new bytes reserved on
  // the disk (they read as zeros), and maps its first `length` bytes. The
  // file must be open for writing. A failure leaves the mapping as it was;
  // the file may have grown part-way.
  Status grow(File& file, uint64_t length);

  uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }
  // Unmaps; the stores made stay in the file.
  void reset();

 private:
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace morvid
