// An Env for tests that simulates a power loss at a chosen moment: the n-th
// write or sync from then on fails and the power is off, so every later
// change of a file fails too; restore_synced() then puts each file back as
// it stood at its last successful sync, dropping every write and resize
// made since (a sync makes all of a file's earlier changes durable).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "util/binary.h"

namespace morvid {

class PowerLossEnv final : public Env {
 public:
  // The power goes at the n-th (from 1) call of `op` (Write or Sync) from now on.
  void cut_at(FileOp op, uint64_t n);
  // Whether the power went.
  bool power_lost() const;
  // Puts every file changed since its last sync back as that sync left it,
  // and turns the power on again with no cut planned.
  Status restore_synced();

  Status write_at(int fd, const std::string& path, uint64_t offset, const void* buf, size_t len) override;
  Status write_parts_at(int fd, const std::string& path, uint64_t offset,
                        std::span<const std::span<const uint8_t>> parts) override;
  Status sync(int fd, const std::string& path) override;
  Status set_size(int fd, const std::string& path, uint64_t size) override;
  Status rename(const std::string& from, const std::string& to) override;

 private:
  // What the changes since a file's last sync replaced, oldest first.
  struct Replaced {
    uint64_t offset = 0;
    Bytes bytes;  // as far as the file reached then; the size is put back apart
  };
  struct Unsynced {
    uint64_t synced_size = 0;
    std::vector<Replaced> replaced;
  };

  // Whether this call of `op` may go ahead: not when the power is off or
  // goes now. Caller holds mutex_.
  bool powered(FileOp op);
  // Notes what [offset, offset + len) of the file holds before a change.
  Status keep_before_change(int fd, const std::string& path, uint64_t offset, uint64_t len);

  mutable std::mutex mutex_;
  std::optional<FileOp> cut_op_;
  uint64_t cut_countdown_ = 0;
  bool off_ = false;
  std::map<std::string, Unsynced> unsynced_;
};

}  // namespace morvid
