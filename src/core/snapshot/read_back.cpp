/*
 * Checks written snapshot bytes as they are written. add queues each run for two worker threads,
 * started on the first non-empty run, which map the file, sum the run and let its pages go. sum
 * waits until nothing is queued or being read, sorts the summed runs by snapshot offset and joins
 * their checksums, which needs the runs to tile [0, end) exactly. A failed read, a failed thread
 * start or abandon makes sum give nothing.
 */
#include "core/snapshot/read_back.h"

#include <algorithm>

#include "platform/mapped_file.h"
#include "util/checksum.h"

namespace morvid {

ReadBackChecksum::ReadBackChecksum(const File& file) : file_(file) {}

ReadBackChecksum::~ReadBackChecksum() { stop(); }

void ReadBackChecksum::add(uint64_t at, uint64_t file_at, uint64_t size) {
  {
    std::lock_guard lock(mutex_);
    if (failed_ || size == 0) return;
    if (threads_.empty() && threads_.start(kThreads, [this] { read_until_stopped(); }) == 0) {
      failed_ = true;
      return;
    }
    queue_.push_back(Run{at, file_at, size, 0});
  }
  wake_.notify_one();
}

void ReadBackChecksum::abandon() {
  std::lock_guard lock(mutex_);
  failed_ = true;
  queue_.clear();
}

std::optional<ReadBackSum> ReadBackChecksum::sum(uint64_t end) {
  std::vector<Run> runs;
  {
    std::unique_lock lock(mutex_);
    // reading_ counts runs already popped but not yet summed, so an empty queue alone does not
    // mean every run is done.
    done_.wait(lock, [&] { return queue_.empty() && reading_ == 0; });
    if (failed_) return std::nullopt;
    runs = summed_;
  }
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.at < b.at; });
  uint32_t crc = 0;
  uint64_t covered = 0;
  for (const Run& r : runs) {
    if (covered == end) break;
    // Example: runs (at 0, size 100) and (at 100, size 50) with end 120: the first is joined
    // whole, covered 100; the second crosses the end, so its first 20 bytes are read again and
    // covered becomes 120.
    if (r.at != covered) return std::nullopt;  // a gap, or runs that overlap
    if (r.at + r.size <= end) {
      crc = crc32_combine(crc, r.crc, r.size);
      covered += r.size;
      continue;
    }
    // The run holds bytes past the end (padding and the trailer): its
    // first part is read again, from the pages just read.
    const std::optional<uint32_t> part = read(r.file_at, end - r.at);
    if (!part) return std::nullopt;
    crc = crc32_combine(crc, *part, end - r.at);
    covered = end;
  }
  if (covered != end) return std::nullopt;
  return ReadBackSum{end, crc};
}

void ReadBackChecksum::read_until_stopped() {
  while (true) {
    Run run;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      // stop clears the queue first, so queued runs are dropped, not read.
      if (queue_.empty()) return;  // stopping, and nothing is left
      run = queue_.front();
      queue_.pop_front();
      ++reading_;
    }
    const std::optional<uint32_t> crc = read(run.file_at, run.size);
    {
      std::lock_guard lock(mutex_);
      --reading_;
      if (crc) {
        run.crc = *crc;
        summed_.push_back(run);
      } else {
        failed_ = true;
      }
    }
    done_.notify_all();
  }
}

std::optional<uint32_t> ReadBackChecksum::read(uint64_t from, uint64_t size) const {
  // The mapping starts at file byte 0, so it must reach from + size to include the run.
  Result<MappedFile> mapped = MappedFile::map(file_, from + size);
  if (!mapped) return std::nullopt;
  const uint32_t crc = crc32_update(0, mapped->data() + from, static_cast<size_t>(size));
  mapped->release(from, size);
  return crc;
}

void ReadBackChecksum::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  threads_.join();
}

}  // namespace morvid
