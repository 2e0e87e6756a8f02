// The read-back check of a snapshot being written: each run of its bytes is
// read back from the file and summed as soon as it is written, on threads of
// their own, while the rest is still being made, rather than all of it once
// the last byte is out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/file.h"
#include "util/parallel.h"

namespace morvid {

// What a read-back check found: the checksum of the snapshot's first `bytes`
// bytes as the file holds them.
struct ReadBackSum {
  uint64_t bytes = 0;
  uint32_t crc = 0;
};

// The bytes are read through a mapping of the file, as a reader of the new
// snapshot reads them, and let go once summed so that they do not stay
// resident. Once a run could not be read back (or no thread could start),
// the check gives nothing and the caller reads the whole snapshot instead.
class ReadBackChecksum {
 public:
  explicit ReadBackChecksum(const File& file);
  ~ReadBackChecksum();
  ReadBackChecksum(const ReadBackChecksum&) = delete;
  ReadBackChecksum& operator=(const ReadBackChecksum&) = delete;

  // Snapshot bytes [at, at + size), written at byte `file_at` of the file.
  void add(uint64_t at, uint64_t file_at, uint64_t size);

  // The runs handed in no longer hold the snapshot's bytes where they were
  // written (they were moved): the check gives nothing.
  void abandon();

  // Waits for every run handed in and gives the checksum of snapshot bytes
  // [0, end), when the runs cover them.
  std::optional<ReadBackSum> sum(uint64_t end);

 private:
  struct Run {
    uint64_t at = 0, file_at = 0, size = 0;
    uint32_t crc = 0;
  };

  static constexpr size_t kThreads = 2;

  void read_until_stopped();
  // The checksum of file bytes [from, from + size); absent when they cannot
  // be mapped.
  std::optional<uint32_t> read(uint64_t from, uint64_t size) const;
  void stop();

  const File& file_;
  std::mutex mutex_;
  std::condition_variable wake_;  // a run is queued, or stopping
  std::condition_variable done_;  // a run is summed
  std::deque<Run> queue_;         // guarded by the mutex, as is all below
  std::vector<Run> summed_;
  size_t reading_ = 0;
  bool stopping_ = false;
  bool failed_ = false;
  ThreadGroup threads_;
};

}  // namespace morvid
