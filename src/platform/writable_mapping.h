// A shared, writable memory mapping of a window of a file. A store through
// it lands in the same page cache that a read() of the file sees, so another
// process reads it at once and a crash of this process keeps it, as a
// write() would; a sync of the file forces it to stable storage. Mapping a
// window reserves the file's new blocks first, so that a full disk is an
// error from map_window(), never a SIGBUS at a store. Touching a mapped page
// wholly past the file's end kills the process, so the owner drops the
// mapping before it shrinks the file.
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

  // Makes the file at least `to` bytes long, its new bytes reserved on the
  // disk (they read as zeros), and maps the bytes from `from` (rounded down
  // to a page) to `to` in place of the window mapped before: what was
  // stored there stays in the file, and the pages stop counting as the
  // process's. The file must be open for writing. A failure leaves nothing
  // mapped; the file may have grown part-way.
  Status map_window(File& file, uint64_t from, uint64_t to);

  // Whether [from, to) of the file is mapped.
  bool covers(uint64_t from, uint64_t to) const { return data_ != nullptr && from >= begin_ && to <= end_; }
  // The mapped byte at `offset` of the file (inside the window).
  uint8_t* at(uint64_t offset) const { return data_ + (offset - begin_); }
  // Unmaps; the stores made stay in the file.
  void reset();

 private:
  uint8_t* data_ = nullptr;
  uint64_t begin_ = 0;  // the file offsets of the window
  uint64_t end_ = 0;
};

}  // namespace morvid
