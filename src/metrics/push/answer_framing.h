// The framing of an HTTP/1.1 answer, checked byte by byte as the HTTP
// library takes it from the connection: the status line and header lines of
// the head, and the size lines, data ends and last line of a chunked body.
// The library itself accepts what no server sends (a status of 000, two
// different lengths, a bare LF ending the head's lines) and reads other
// faults as an answer that ended early; the check names them. It also bounds
// the head, and any line of the body, so that a peer sending one without
// end cannot fill memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvid {

// The most of an answer's head (status line and header section) that is
// read, and of any single line within its body (a chunk's size, a trailer).
inline constexpr size_t kMaxAnswerHead = 64 * 1024;

enum class AnswerFault : unsigned char { None, HeadTooLong, LineTooLong, Malformed };

class AnswerFraming {
 public:
  // Takes the next `n` bytes of the answer, exactly as the library reads
  // them; false once the answer is at fault, and for every later call.
  bool take(const char* p, size_t n);

  AnswerFault fault() const { return fault_; }
  // What is wrong with a malformed answer, as what the answer does ("is
  // malformed: its status 000 is outside 100-599").
  const std::string& problem() const { return problem_; }

 private:
  enum class Phase : unsigned char {
    StatusLine,
    HeaderLine,
    Body,  // read by length or to the connection's end: nothing to check
    ChunkSize,
    ChunkData,
    ChunkDataEnd,
    LastLine,
    Done,
  };

  bool in_head() const { return phase_ == Phase::StatusLine || phase_ == Phase::HeaderLine; }
  bool take_line_byte(char c);
  bool end_of_line();
  bool status_line();
  bool header_line();
  bool chunk_size_line();
  bool malformed(std::string problem);

  Phase phase_ = Phase::StatusLine;
  AnswerFault fault_ = AnswerFault::None;
  std::string problem_;
  std::string line_;  // the line being read, without its CR LF
  bool cr_ = false;   // the line's CR came: its LF must follow
  size_t head_bytes_ = 0;
  int status_ = 0;
  std::optional<uint64_t> length_;
  bool transfer_encoding_seen_ = false;
  bool chunked_ = false;
  uint64_t chunk_left_ = 0;
};

}  // namespace morvid
