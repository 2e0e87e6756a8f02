// A read-only memory mapping of a whole file. Reading a mapping whose file was
// truncated below it kills the process (SIGBUS), so owners drop their mapping
// before they shrink a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/file.h"
#include "util/error.h"

namespace morvid {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps the first `length` bytes of the file (its whole length when it is
  // the file's size). A zero length gives an empty mapping.
  static Result<MappedFile> map(const File& file, uint64_t length);
  static Result<MappedFile> map_whole(const File& file);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  bool empty() const { return size_ == 0; }
  // Lets the OS drop the process's hold on the whole pages inside [offset,
  // offset + length): they stop counting as resident and read back from the
  // file when touched again. Only advice: nothing changes for readers.
  void release(uint64_t offset, uint64_t length) const;
  void reset();

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace morvid
