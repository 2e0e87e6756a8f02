#include "metrics/push/transfer_decoding.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace morvid {
namespace {

// What a stage takes from the one before it at a time.
constexpr size_t kStageInput = 16 * 1024;

}  // namespace

struct TransferDecoding::Stage {
  explicit Stage(std::string coding_name) : coding(std::move(coding_name)) {}
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  ~Stage() { inflateEnd(&z); }

  std::string coding;
  bool gzip = false;  // members may follow one another
  z_stream z{};  // zlib keeps a pointer to it: never moved
  std::string in;
  size_t in_at = 0;
  bool stream_ended = false;
  // The last inflate filled the room it was given: zlib may hold decoded
  // bytes, or coded bits it has read and not yet decoded, without needing
  // more input.
  bool out_full = false;
};

std::expected<TransferDecoding, std::string> TransferDecoding::of(const std::vector<std::string>& codings) {
  TransferDecoding d;
  // Applied first, taken off last.
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    const std::string& coding = *it;
    if (coding == "identity") continue;
    const bool gzip = coding == "gzip" || coding == "x-gzip";
    if (!gzip && coding != "deflate") {
      return std::unexpected("uses the transfer coding " + coding + ", which this client does not decode");
    }
    auto stage = std::make_unique<Stage>(coding);
    stage->gzip = gzip;
    // gzip: a gzip member; deflate: a zlib stream.
    if (inflateInit2(&stage->z, gzip ? 15 + 16 : 15) != Z_OK) {
      return std::unexpected("could not be decoded: no memory for its " + coding + " transfer coding");
    }
    d.stages_.push_back(std::move(stage));
  }
  return d;
}

TransferDecoding::TransferDecoding(TransferDecoding&&) noexcept = default;
TransferDecoding& TransferDecoding::operator=(TransferDecoding&&) noexcept = default;
TransferDecoding::~TransferDecoding() = default;

void TransferDecoding::feed(const char* p, size_t n) {
  if (input_at_ == input_.size()) {
    input_.clear();
    input_at_ = 0;
  }
  input_.append(p, n);
}

void TransferDecoding::end_input() { input_ended_ = true; }

bool TransferDecoding::has_input() const {
  if (input_at_ < input_.size()) return true;
  return std::any_of(stages_.begin(), stages_.end(),
                     [](const auto& s) { return s->in_at < s->in.size() || s->out_full; });
}

bool TransferDecoding::done() const { return exhausted(stages_.size()); }

bool TransferDecoding::exhausted(size_t level) const {
  if (level == 0) return input_ended_ && input_at_ == input_.size();
  const Stage& s = *stages_[level - 1];
  return exhausted(level - 1) && s.in_at == s.in.size() && s.stream_ended;
}

std::expected<size_t, std::string> TransferDecoding::pull(char* p, size_t size) {
  return pull_from(stages_.size(), p, size);
}

std::expected<size_t, std::string> TransferDecoding::pull_from(size_t level, char* p, size_t size) {
  if (size == 0) return 0;
  if (level == 0) {
    const size_t n = std::min(size, input_.size() - input_at_);
    std::memcpy(p, input_.data() + input_at_, n);
    input_at_ += n;
    return n;
  }
  Stage& s = *stages_[level - 1];
  for (;;) {
    if (s.in_at == s.in.size()) {
      s.in.resize(kStageInput);
      auto got = pull_from(level - 1, s.in.data(), s.in.size());
      s.in.resize(got ? *got : 0);
      s.in_at = 0;
      if (!got) return got;
      // With no input zlib still goes on where it stopped for want of
      // room: what it found must come out whatever size of reads took the
      // bytes before, so that every way of reading an answer ends alike.
      if (*got == 0 && !s.out_full) {
        if (exhausted(level - 1) && !s.stream_ended) {
          return std::unexpected("ended before its " + s.coding + " transfer coding was complete");
        }
        return 0;
      }
    }
    if (s.stream_ended) {
      // Another gzip member follows; a zlib stream has one end.
      if (!s.gzip) return std::unexpected("is malformed: it has data after the end of its deflate transfer coding");
      inflateReset(&s.z);
      s.stream_ended = false;
    }
    s.z.next_in = reinterpret_cast<Bytef*>(s.in.data() + s.in_at);
    s.z.avail_in = static_cast<uInt>(s.in.size() - s.in_at);
    s.z.next_out = reinterpret_cast<Bytef*>(p);
    s.z.avail_out = static_cast<uInt>(std::min<size_t>(size, UINT32_MAX));
    const uInt room = s.z.avail_out;
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    s.in_at = s.in.size() - s.z.avail_in;
    s.out_full = false;
    if (rc == Z_STREAM_END) {
      s.stream_ended = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return std::unexpected("is malformed: its " + s.coding + " transfer coding does not decode (" +
                             (s.z.msg ? s.z.msg : "error " + std::to_string(rc)) + ")");
    } else {
      s.out_full = s.z.avail_out == 0;
    }
    const size_t made = room - s.z.avail_out;
    if (made > 0) return made;
  }
}

}  // namespace morvid
