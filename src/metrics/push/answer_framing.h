// The framing of an HTTP/1.1 answer, checked byte by byte as the HTTP
// library takes it from the connection: the status line and header lines of
// the head, and the size lines, data ends and last line of a chunked body.
// Interim answers (any 1xx, header lines and all) are taken out of what the
// library reads, so that it sees only the final answer: it would read any
// but a bare 100 as the answer itself.
// A body with transfer codings (a Transfer-Encoding header) is decoded here
// and handed to the library as a body that ends with the connection, its
// Transfer-Encoding and Content-Length fields taken out: the library would
// read any list but a lone "chunked" by its length or to the connection's
// end, the chunk framing and the codings left in. When chunked is the last
// coding the chunks end the body, whether the connection stays open or not;
// otherwise the connection's end does. The codings beneath are taken off in
// turn (transfer_decoding.h), before the library takes off any
// Content-Encoding.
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
#include <vector>

#include "metrics/push/transfer_decoding.h"

namespace morvid {

// The most of an answer's head (status line and header section) that is
// read, and of any single line within its body (a chunk's size, a trailer).
inline constexpr size_t kMaxAnswerHead = 64 * 1024;
// The longest header line, its CR LF included, that the HTTP library reads.
inline constexpr size_t kMaxHeaderLine = 8192;

enum class AnswerFault : unsigned char { None, HeadTooLong, HeaderLineTooLong, LineTooLong, Malformed };

class AnswerFraming {
 public:
  // What take() returns once the answer is at fault, and for every later call.
  static constexpr size_t kFault = static_cast<size_t>(-1);

  // Takes the next `n` bytes read from the connection, at `p`, and leaves
  // there what the library is to read of them: interim answers dropped, and
  // a status line held back until its end shows whether it is final.
  // Returns how many bytes that is; 0 when nothing is to be read yet (read
  // again), and released bytes that did not fit wait for release().
  size_t take(char* p, size_t n);
  // Moves up to `size` released bytes that take() could not leave at its
  // `p` to `p`, and then decoded bytes of a body with transfer codings; how
  // many, or kFault once the answer is at fault.
  size_t release(char* p, size_t size);
  // Whether release() may have bytes to give.
  bool has_released() const;
  // The connection gave no more bytes. False when the answer needed more
  // (a chunked body without its last chunk); the bytes of a body read to
  // the connection's end may still be released.
  bool end_of_input();
  // The answer is all handed over and its framing ended it: a read gives
  // the end without waiting for the connection's (on a connection the
  // collector keeps open, a chunked body ends by its last chunk).
  bool ended() const;

  // The final answer's status once its head came whole (through the empty
  // line that ends it) and read well; 0 before. From then on only its body
  // can be at fault, and the status is the collector's verdict whatever
  // befalls the body.
  int final_status() const { return final_status_; }

  AnswerFault fault() const { return fault_; }
  // What is wrong with a malformed answer, as what the answer does ("is
  // malformed: its status 000 is outside 100-599").
  const std::string& problem() const { return problem_; }

 private:
  enum class Phase : unsigned char {
    StatusLine,
    HeaderLine,
    Body,  // read by length or to the connection's end: nothing to check
    CodedBody,  // transfer-coded, read to the connection's end
    ChunkSize,
    ChunkData,
    ChunkDataEnd,
    LastLine,
    Done,
  };

  bool in_head() const { return phase_ == Phase::StatusLine || phase_ == Phase::HeaderLine; }
  bool take_body(const char* p, size_t n);
  bool take_line_byte(char c);
  bool end_of_line();
  bool status_line();
  bool header_line();
  bool chunk_size_line();
  bool end_of_head();
  bool transfer_codings(std::string_view value);
  bool malformed(std::string problem);
  bool fault(std::string problem);

  Phase phase_ = Phase::StatusLine;
  AnswerFault fault_ = AnswerFault::None;
  std::string problem_;
  std::string line_;  // the line being read, without its CR LF
  bool cr_ = false;   // the line's CR came: its LF must follow
  size_t head_bytes_ = 0;
  int status_ = 0;
  int final_status_ = 0;
  bool interim_ = false;  // the head being read is a 1xx: dropped
  // The final answer's head as the library is to read it, held until its
  // end (the Transfer-Encoding may follow the Content-Length): its status
  // and header lines, and apart from them its Content-Length lines.
  std::string head_;
  std::string length_lines_;
  // The head, released for the library once complete (its reads are a byte
  // at a time), and the rest of a read that ended the head.
  std::string released_;
  size_t released_at_ = 0;
  std::optional<uint64_t> length_;
  // The Transfer-Encoding values of the final answer, in order, lower case.
  std::vector<std::string> codings_;
  bool coded_ = false;  // the final answer has a Transfer-Encoding
  std::optional<TransferDecoding> decoding_;  // the codings beneath the chunks
  bool input_ended_ = false;
  uint64_t chunk_left_ = 0;
};

}  // namespace morvid
