// A database or side file, with positioned I/O that always moves the full
// length, growing and truncating, flushing to stable storage and exclusive
// byte-range locks. Locks are open-file-description locks, so two handles on
// one file exclude each other even inside one process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/env.h"
#include "util/error.h"

namespace morvid {

enum class OpenMode : uint8_t {
  ReadOnly,      // the file must exist
  ReadWrite,     // the file must exist
  CreateNew,     // read-write; fails when the file exists (never truncates)
  CreateOrOpen,  // read-write; creates the file when missing
  Truncate,      // read-write; creates or empties the file
};

enum class LockWait : uint8_t { Fail, Wait };

// Which end of a stream (a FIFO, a pipe, a device) a handle is.
enum class StreamEnd : uint8_t { Read, Write };

// The reserved lock-byte range of a database file (1 GiB to 1 GiB + 512):
// no page is ever stored there, so locks on it never block a read or write.
inline constexpr uint64_t kLockByteRangeStart = 0x40000000;
inline constexpr uint64_t kLockByteRangeLength = 0x200;
// The byte read-only handles hold a shared lock on while they are open, just
// past the writer's range (so a writer does not keep them out): the pages
// their snapshot lies in must stay as they are until they close.
inline constexpr uint64_t kReaderLockByte = kLockByteRangeStart + kLockByteRangeLength;

// The system's temporary folder: $TMPDIR, else /tmp.
std::string unnamed_temp_folder();

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Reads, writes, syncs and size changes go through `env` (the operating
  // system's when null), which must outlive the handle.
  static Result<File> open(const std::string& path, OpenMode mode, Env* env = nullptr);
  // Takes over `fd`, a descriptor open for reading the file at `path`.
  static File adopt_read_only(int fd, std::string path);
  // Takes over `fd`, a descriptor open for reading and writing the file at
  // `path`, its I/O going through `env` as open() does.
  static File adopt_read_write(int fd, std::string path, Env* env = nullptr);
  // Opens `path` as one end of a stream without the open itself blocking, so
  // that the waits come in read_next and write_next, which let the program's
  // other threads run and end on Ctrl-C (interrupted_wait_error). The
  // reading end of a FIFO opens at once, before any writer; the writing end
  // waits here for a reader the same way. Opened for reading, a regular file
  // is read with read_at as any other.
  static Result<File> open_stream(const std::string& path, StreamEnd end);
  // The same for the name `name` of the open folder `folder` (spelled
  // `path`), never followed as a link: a link found there is refused with
  // the Io error ELOOP.
  static Result<File> open_stream_at(int folder, const std::string& name, std::string path, StreamEnd end);
  // An unnamed temporary file in unnamed_temp_folder(), gone once the handle
  // closes (or the process dies).
  static Result<File> open_unnamed_temp();
  // A handle of its own on what descriptor `fd` of this process refers to,
  // for writing: it shares the descriptor's open file description, so its
  // writes go where the descriptor's would (at its offset, or at the end
  // when it was opened to append). Fails with the Io error of dup, and
  // with "descriptor {fd} of this program is open for reading only" for one
  // not open for writing.
  static Result<File> duplicate_for_writing(int fd, std::string path);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool writable() const { return writable_; }

  // Reads up to `len` bytes at `offset`, looping over short reads; returns the
  // number of bytes read, which is less than `len` only at the end of the file.
  Result<size_t> read_at(uint64_t offset, void* buf, size_t len) const;
  // Reads what comes next from a stream opened by open_stream: up to `len`
  // bytes, as many as the writer has sent, waiting for some (and, from a
  // FIFO, for its first writer); 0 once the writer has closed its end.
  Result<size_t> read_next(void* buf, size_t len) const;
  // Writes the start of `bytes` that the stream takes without waiting (0
  // bytes while its reader lags), and returns how much that was.
  Result<size_t> write_now(std::string_view bytes);
  // Writes all of `bytes` into the stream, waiting for its reader to take them.
  Status write_next(std::string_view bytes);
  // Writes all `len` bytes at `offset`, looping over short writes.
  Status write_at(uint64_t offset, const void* buf, size_t len);
  // Writes the parts back to back from `offset`, all of them.
  Status write_parts_at(uint64_t offset, std::span<const std::span<const uint8_t>> parts);

  Result<uint64_t> size() const;
  // The first offset at or after `offset` that may hold data, skipping a
  // hole (a range never written, which reads as zeros) where the file system
  // tells of one; UINT64_MAX when only zeros follow. Where it cannot tell,
  // `offset` itself: every byte may hold data.
  uint64_t next_data(uint64_t offset) const;
  Status set_size(uint64_t size);
  // Forces written data (and the size) to stable storage.
  Status sync();
  // Starts writing the changed pages of bytes [offset, offset + len) back
  // without waiting for them, so that a sync() later finds less left to
  // write. Only a hint: sync() still decides, and reports any error.
  void start_write_back(uint64_t offset, uint64_t len) const;

  // Exclusive lock of [offset, offset + len); len 0 means to the end of file and beyond.
  // With LockWait::Fail a lock held elsewhere gives an Io error with EAGAIN at once.
  Status lock(uint64_t offset, uint64_t len, LockWait wait);
  // The same, shared: any number of handles may hold it at once.
  Status lock_shared(uint64_t offset, uint64_t len, LockWait wait);
  Status unlock(uint64_t offset, uint64_t len);
  // Whether another handle (in this process or another) holds a lock on
  // [offset, offset + len) that an exclusive lock of this one would meet.
  Result<bool> locked_elsewhere(uint64_t offset, uint64_t len) const;

  // A read-only handle of its own on the same file, for mapping it. A
  // mapping holds its handle's open file description until the process's
  // memory is torn down, which after a multi-threaded process dies may be
  // well after it is reaped; mapped through the locked description, the
  // writer lock would outlive the process that long.
  Result<File> open_for_mapping() const;

  // The file now lives under another name (after a rename).
  void set_path(std::string path) { path_ = std::move(path); }

  void close();
  // Closes the handle and says whether closing failed (a stream's last error).
  Status close_checked();

 private:
  Env& env() const { return env_ ? *env_ : posix_env(); }
  // A new open file description of this file with `flags` (see
  // open_for_mapping).
  Result<File> reopened(int flags, bool writable) const;
  static Result<File> open_stream_in(int folder, const std::string& name, std::string path, StreamEnd end,
                                     int more_flags);

  int fd_ = -1;
  bool writable_ = false;
  std::string path_;
  Env* env_ = nullptr;
};

// Makes `file` the one writer of its database: an exclusive lock on the
// lock-byte range, taken without waiting and held until the handle closes.
// Being an open-file-description lock, it also refuses a second writable
// handle inside this process. A writer already there gives LockFailed naming
// the path.
Status lock_database_writer(File& file);
// Gives the writer lock up before the handle closes (a closed database whose
// state something still holds must not keep the file from a new writer).
Status unlock_database_writer(File& file);
// Whether another handle, in this or another process, holds the writer lock
// of the database in `file` (false where the file system has no such locks).
Result<bool> database_has_writer(const File& file);

// Read-only handles beside a writer. A reader holds kReaderLockByte shared
// for as long as it is open (waiting while a writer keeps readers out); a
// writer that would overwrite or cut pages no longer in its own use first
// asks whether readers are there, or keeps new ones out while it does.
// Where the file system has no such locks, readers go without.
Status lock_database_reader(File& file);
Result<bool> database_has_readers(const File& file);
// Keeps readers out until release_database_readers; false (and nothing held)
// when a reader is open.
Result<bool> hold_out_database_readers(File& file);
Status release_database_readers(File& file);

}  // namespace morvid
