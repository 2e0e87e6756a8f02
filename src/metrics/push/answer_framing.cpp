/*
 * Checks an HTTP/1.1 answer as it streams in, feeding the head and any chunk framing one byte at a
 * time through take_line_byte. take() drops interim 1xx heads and holds the final head in head_
 * until its empty line. end_of_head() then queues that head in released_, without its
 * Content-Length lines when transfer codings are present. release() hands out the queued bytes
 * first and then what the TransferDecoding yields. A fault is sticky: once fault_ is set, every
 * later take or release returns kFault, and problem_ says why.
 */
#include "metrics/push/answer_framing.h"

#include <algorithm>
#include <cstring>

#include "util/ascii.h"

namespace morvid {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_token_char(char c) {
  if (is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

enum class Length : unsigned char { Ok, NotANumber, TooLarge, Differs };

// A Content-Length value: a decimal number, or a list of the same number
// separated by commas (as a proxy may merge repeated headers).
Length parse_length(std::string_view value, uint64_t& out) {
  std::optional<uint64_t> seen;
  for (;;) {
    const size_t comma = value.find(',');
    const std::string_view item = trim_blanks(value.substr(0, comma));
    if (item.empty()) return Length::NotANumber;
    uint64_t n = 0;
    for (char c : item) {
      if (!is_digit(c)) return Length::NotANumber;
      const auto d = static_cast<uint64_t>(c - '0');
      // Overflow is checked before multiplying: n*10+d fits only when n is at most
      // (UINT64_MAX-d)/10.
      if (n > (UINT64_MAX - d) / 10) return Length::TooLarge;
      n = n * 10 + d;
    }
    if (seen && *seen != n) return Length::Differs;
    seen = n;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  out = *seen;
  return Length::Ok;
}

}  // namespace

size_t AnswerFraming::take(char* p, size_t n) {
  if (fault_ != AnswerFault::None) return kFault;
  // A body without transfer codings is left as it came.
  if (!in_head() && !coded_ && !has_released()) return take_body(p, n) ? n : kFault;
  size_t i = 0;
  // The loop stops right after the byte that ended the head, leaving i at the first body byte of
  // this read.
  while (i < n && in_head()) {
    if (!take_line_byte(p[i++])) return kFault;
  }
  // The rest of a read that ended the head: a coded body goes to its
  // decoding, another follows the head's released bytes.
  if (!take_body(p + i, n - i)) return kFault;
  // Uncoded body bytes of this read are queued behind the head so the library reads them after it.
  // Coded bytes have already gone to the decoder in take_body.
  if (!coded_) released_.append(p + i, n - i);
  // The queued head overwrites the buffer from its start. What does not fit waits for release(),
  // and 0 is returned while the head is still incomplete.
  return release(p, n);
}

size_t AnswerFraming::release(char* p, size_t size) {
  if (fault_ != AnswerFault::None) return kFault;
  // Queued bytes come first, and released_ is cleared once drained so it does not grow across
  // reads.
  const size_t n = std::min(size, released_.size() - released_at_);
  std::memcpy(p, released_.data() + released_at_, n);
  released_at_ += n;
  if (released_at_ == released_.size()) {
    released_.clear();
    released_at_ = 0;
  }
  // Decoded bytes are pulled only when this call gave no queued bytes and the head is over, so
  // they can never overtake the head.
  if (n > 0 || !decoding_ || in_head()) return n;
  auto decoded = decoding_->pull(p, size);
  if (!decoded) {
    fault(std::move(decoded.error()));
    return kFault;
  }
  return *decoded;
}

bool AnswerFraming::has_released() const {
  return released_at_ < released_.size() || (decoding_ && !in_head() && decoding_->has_input());
}

bool AnswerFraming::end_of_input() {
  input_ended_ = true;
  // An uncoded body, a head cut short or a finished chunked body count as a normal end here. A
  // coded body without chunks ends now.
  if (!coded_ || in_head() || phase_ == Phase::Done) return true;
  if (phase_ != Phase::CodedBody) return false;  // chunked: cut short
  phase_ = Phase::Done;
  if (decoding_) decoding_->end_input();
  return true;
}

bool AnswerFraming::ended() const {
  if (fault_ != AnswerFault::None || released_at_ < released_.size()) return false;
  if (decoding_ && !decoding_->done()) return false;
  // The answer has ended when the connection has ended, or when the chunk framing's last line
  // came, and every queued and decoded byte has been given out.
  return input_ended_ || (coded_ && phase_ == Phase::Done);
}

bool AnswerFraming::take_body(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (fault_ != AnswerFault::None) return false;
    switch (phase_) {
      case Phase::Body:
      case Phase::Done:
        return true;
      case Phase::CodedBody:
        // A coded body without chunks is fed to the decoder whole.
        decoding_->feed(p + i, n - i);
        return true;
      case Phase::ChunkData: {
        const uint64_t take = std::min<uint64_t>(chunk_left_, n - i);
        decoding_->feed(p + i, take);
        chunk_left_ -= take;
        // In total i advances by take, with the loop's ++i adding the last step. take is at least
        // 1, because chunk_left_ is nonzero in ChunkData and at least one byte remains.
        i += take - 1;
        if (chunk_left_ == 0) phase_ = Phase::ChunkDataEnd;
        break;
      }
      default:
        // Chunk size lines, chunk data ends and the last line go through the same line reader as
        // the head.
        if (!take_line_byte(p[i])) return false;
    }
  }
  return fault_ == AnswerFault::None;
}

bool AnswerFraming::take_line_byte(char c) {
  // Only head bytes count toward kMaxAnswerHead here; lines within the body are bounded further
  // down.
  if (in_head() && ++head_bytes_ > kMaxAnswerHead) {
    fault_ = AnswerFault::HeadTooLong;
    return false;
  }
  if (cr_) {
    if (c != '\n') return malformed("a CR within a line is not followed by LF");
    cr_ = false;
    const bool ok = end_of_line();
    line_.clear();
    return ok;
  }
  if (c == '\r') {
    cr_ = true;
    return true;
  }
  if (c == '\n') return malformed("a line ends in LF alone, not CR LF");
  // A header line of 8190 bytes plus CR LF (8192 in all) is accepted, but its 8191st byte faults.
  if (phase_ == Phase::HeaderLine && line_.size() + 3 > kMaxHeaderLine) {  // with this byte and CR LF
    fault_ = AnswerFault::HeaderLineTooLong;
    return false;
  }
  // Lines within the body, such as chunk sizes and trailers, are bounded at kMaxAnswerHead bytes
  // each.
  if (!in_head() && line_.size() >= kMaxAnswerHead) {
    fault_ = AnswerFault::LineTooLong;
    return false;
  }
  line_.push_back(c);
  return true;
}

bool AnswerFraming::end_of_line() {
  switch (phase_) {
    case Phase::StatusLine:
      return status_line();
    case Phase::HeaderLine:
      return header_line();
    case Phase::ChunkSize:
      return chunk_size_line();
    case Phase::ChunkDataEnd:
      if (!line_.empty()) return malformed("a chunk's data runs past its size");
      phase_ = Phase::ChunkSize;
      return true;
    case Phase::LastLine:
      if (!line_.empty()) return fault("has trailer fields after its last chunk, which are not read");
      phase_ = Phase::Done;
      decoding_->end_input();
      return true;
    default:
      return true;
  }
}

bool AnswerFraming::status_line() {
  const std::string_view line = line_;
  // The status line must be "HTTP/1.0" or "HTTP/1.1", a space and three digits, then either the
  // end of the line or a space before a reason phrase. "HTTP/1.1 200" with no reason passes.
  const bool shape = line.size() >= 12 && (line.starts_with("HTTP/1.0 ") || line.starts_with("HTTP/1.1 ")) &&
                     is_digit(line[9]) && is_digit(line[10]) && is_digit(line[11]) &&
                     (line.size() == 12 || line[12] == ' ');
  if (!shape) return malformed("its status line is not HTTP/1.0 or HTTP/1.1, a space and a three-digit status");
  status_ = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  if (status_ < 100 || status_ > 599) {
    return malformed("its status " + std::string(line.substr(9, 3)) + " is outside 100-599");
  }
  // The request never asks to switch protocols.
  if (status_ == 101) return malformed("its status 101 switches protocols, which the request did not ask for");
  interim_ = status_ < 200;
  // Only a final answer's status line is kept; an interim head is never released.
  if (!interim_) head_ = line_ + "\r\n";
  phase_ = Phase::HeaderLine;
  return true;
}

bool AnswerFraming::header_line() {
  const std::string_view line = line_;
  if (line.empty()) {
    if (interim_) {
      // The final answer follows.
      interim_ = false;
      phase_ = Phase::StatusLine;
      return true;
    }
    return end_of_head();
  }
  const size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  // A line without a colon, or with a name containing blanks or other non-token characters such as
  // "Bad Name: x", is malformed.
  if (colon == std::string_view::npos || name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
    return malformed("a header line is not a name, a colon and a value");
  }
  if (interim_) return true;  // an interim answer's fields say nothing of the final one
  const std::string_view value = trim_blanks(line.substr(colon + 1));
  if (equals_ascii_nocase(name, "content-length")) {
    uint64_t n = 0;
    switch (parse_length(value, n)) {
      case Length::NotANumber:
        return malformed("its Content-Length is not a decimal number");
      case Length::TooLarge:
        return malformed("its Content-Length is too large to hold");
      case Length::Differs:
        return malformed("it gives different Content-Length values");
      case Length::Ok:
        break;
    }
    // Repeated Content-Length fields must agree with one another, as well as within each list.
    if (length_ && *length_ != n) return malformed("it gives different Content-Length values");
    length_ = n;
    // Length lines are kept apart so that end_of_head can drop them for a coded body.
    length_lines_.append(line).append("\r\n");
    return true;
  }
  if (equals_ascii_nocase(name, "transfer-encoding")) return transfer_codings(value);
  head_.append(line).append("\r\n");
  return true;
}

// The codings of one Transfer-Encoding field: a list of tokens, each with
// optional parameters (";name=value"), empty items allowed; several fields
// make one list.
bool AnswerFraming::transfer_codings(std::string_view value) {
  // Any Transfer-Encoding field marks the body as coded, even one that names no coding. For
  // example, "Transfer-Encoding: ," leaves codings_ empty, and end_of_head then rejects it.
  coded_ = true;
  for (;;) {
    const size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    // Parameters after ';' are dropped and only the token is kept, so "gzip;q=1" yields "gzip".
    item = trim_blanks(item.substr(0, item.find(';')));
    if (!item.empty()) {
      if (!std::all_of(item.begin(), item.end(), is_token_char)) {
        return malformed("its Transfer-Encoding is not a list of codings");
      }
      std::string coding(item);
      for (char& c : coding) c = to_lower_ascii(c);
      codings_.push_back(std::move(coding));
    }
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

bool AnswerFraming::end_of_head() {
  // The final status is recorded before any body check, so a later fault leaves it set.
  final_status_ = status_;
  released_.append(head_);
  // A body with transfer codings is handed over to be read to the
  // connection's end: its length, if any, says nothing of it.
  if (!coded_) released_.append(length_lines_);
  released_.append("\r\n");
  head_.clear();
  length_lines_.clear();
  if (!coded_) {
    phase_ = Phase::Body;
    return true;
  }
  // These answers have no body, whatever their fields say.
  if (status_ == 204 || status_ == 304) {
    phase_ = Phase::Done;
    return true;
  }
  if (codings_.empty()) return malformed("its Transfer-Encoding names no coding");
  // Only a chunked in last place is framing. It is popped so that codings_ holds just the codings
  // beneath it: "gzip, chunked" leaves ["gzip"].
  const bool chunked = codings_.back() == "chunked";
  if (chunked) codings_.pop_back();
  for (const std::string& coding : codings_) {
    if (coding != "chunked") continue;
    // A chunked still left in the list is either a repeat when the last coding was also chunked
    // ("chunked, chunked"), or a coding applied before another one ("chunked, gzip").
    if (chunked) return malformed("its Transfer-Encoding applies chunked more than once");
    return fault("applies a transfer coding after chunked, which this client does not decode");
  }
  auto decoding = TransferDecoding::of(codings_);
  if (!decoding) return fault(std::move(decoding.error()));
  decoding_.emplace(std::move(*decoding));
  phase_ = chunked ? Phase::ChunkSize : Phase::CodedBody;
  return true;
}

bool AnswerFraming::chunk_size_line() {
  const std::string_view line = line_;
  size_t i = 0;
  uint64_t size = 0;
  for (; i < line.size() && hex_value(line[i]) >= 0; ++i) {
    // A size with any of its top four bits set would lose bits on the next shift, so it is
    // rejected before shifting.
    if (size >> 60 != 0) return malformed("a chunk size is too large to hold");
    size = size << 4 | static_cast<uint64_t>(hex_value(line[i]));
  }
  // The size may be followed by blanks and extensions (";name=value").
  const std::string_view rest = trim_blanks(line.substr(i));
  // At least one hex digit is required, and anything after the digits other than blanks must start
  // an extension. "1a ; x=y" gives 26 bytes, while "1a z" is malformed.
  if (i == 0 || (!rest.empty() && rest.front() != ';')) {
    return malformed("a chunk size is not a hexadecimal number");
  }
  // Sixteen f digits reach UINT64_MAX without tripping the shift check, so that one value is
  // rejected here.
  if (size == UINT64_MAX) return malformed("a chunk size is too large to hold");
  // A zero-size chunk is the last chunk. The line after it must be empty, because trailers are not
  // read.
  if (size == 0) {
    phase_ = Phase::LastLine;
  } else {
    chunk_left_ = size;
    phase_ = Phase::ChunkData;
  }
  return true;
}

// Both kinds of problem set the same Malformed fault; malformed() only adds the "is malformed: "
// prefix.
bool AnswerFraming::malformed(std::string problem) { return fault("is malformed: " + std::move(problem)); }

bool AnswerFraming::fault(std::string problem) {
  fault_ = AnswerFault::Malformed;
  problem_ = std::move(problem);
  return false;
}

}  // namespace morvid
