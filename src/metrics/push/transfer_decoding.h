// The transfer codings of an answer's body beneath its chunks (or all of
// them, for a body read until the connection closes), taken off as the
// body is read: gzip (also named x-gzip) and deflate, in the reverse of
// the order the answer lists them. Decoded bytes are made only as they are
// asked for, so a small body that inflates to a large one holds no more
// memory than the reader's buffer.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvid {

class TransferDecoding {
 public:
  // The decoding of the codings listed (lower case, in the order the answer
  // applied them, chunked not among them); "identity" is no coding. An
  // error names a coding not decoded here, as what the answer does ("uses
  // the transfer coding br, which this client does not decode").
  static std::expected<TransferDecoding, std::string> of(const std::vector<std::string>& codings);

  TransferDecoding(TransferDecoding&&) noexcept;
  TransferDecoding& operator=(TransferDecoding&&) noexcept;
  ~TransferDecoding();

  // Takes the next `n` coded bytes of the body.
  void feed(const char* p, size_t n);
  // The coded body has no more bytes.
  void end_input();

  // Moves up to `size` decoded bytes to `p`: how many; 0 when more coded
  // bytes are needed, or when done(). An error says what is wrong with the
  // body, as what the answer does ("is malformed: its gzip transfer coding
  // does not decode (…)", "ended before its gzip transfer coding was
  // complete").
  std::expected<size_t, std::string> pull(char* p, size_t size);
  // Coded bytes taken and not yet decoded, or decoded bytes zlib may still
  // hold for want of room when last asked.
  bool has_input() const;
  // Every coded byte came, and is decoded and moved.
  bool done() const;

 private:
  struct Stage;

  TransferDecoding() = default;
  std::expected<size_t, std::string> pull_from(size_t level, char* p, size_t size);
  // No more bytes will come out of `level` (0: the coded body itself).
  bool exhausted(size_t level) const;

  std::string input_;  // coded bytes fed and not yet taken by the first stage
  size_t input_at_ = 0;
  bool input_ended_ = false;
  std::vector<std::unique_ptr<Stage>> stages_;  // in the order they are taken off
};

}  // namespace morvid
