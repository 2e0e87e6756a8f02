#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <vector>

#include "answer_reads.h"
#include "metrics/push/answer_framing.h"
#include "metrics/push/breaker.h"
#include "metrics/push/breaker_json.h"
#include "metrics/push/http_push.h"
#include "metrics/push/http_url.h"
#include "metrics/push/options.h"
#include "platform/fs.h"
#include "storage_test_support.h"

namespace morvid {
namespace {

OtlpPushOptions breaker_options(const std::string& scope, uint32_t threshold, uint64_t open_ms, uint32_t probes = 1) {
  OtlpPushOptions o;
  o.circuit_breaker_scope_key = scope;
  o.circuit_breaker_failure_threshold = threshold;
  o.circuit_breaker_open_ms = open_ms;
  o.circuit_breaker_half_open_probes = probes;
  return o;
}

bool admitted(const OtlpPushOptions& o) { return breaker_admit("http://c/", o).has_value(); }

TEST(PushOptions, SaturatingWidthsAndRecheck) {
  RawPushOptions raw;
  raw.retry_max_attempts = int64_t{1} << 40;
  raw.circuit_breaker_state_patch_retry_max_attempts = int64_t{1} << 33;
  auto o = validate_push_options(raw);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->retry_max_attempts, 4294967295u);  // not wrapped to 0
  EXPECT_EQ(o->circuit_breaker_state_patch_retry_max_attempts, 4294967295u);
  raw = RawPushOptions{};
  raw.adaptive_retry_mode = " \u2003EWMA\t";
  EXPECT_EQ(validate_push_options(raw)->adaptive_retry_mode, AdaptiveRetryMode::Ewma);

  OtlpPushOptions zero;
  zero.timeout_ms = 0;
  EXPECT_EQ(validate_push_breaker_options(zero).error().message(), "Invalid query: timeout_ms must be > 0");
  OtlpPushOptions url;
  url.https_only = true;
  url.circuit_breaker_state_url = " HTTPS://state ";
  EXPECT_EQ(validate_push_breaker_options(url).error().message(),
            "Invalid query: circuit_breaker_state_url must use http:// or https://");
  url.circuit_breaker_state_url = " https://state ";
  EXPECT_TRUE(validate_push_breaker_options(url));
}

TEST(PushOptions, TrimmingAndHeaderValues) {
  EXPECT_EQ(trim_white_space("\u00a0 a b\u3000\n"), "a b");
  EXPECT_EQ(trim_white_space(" \xff "), "\xff");
  EXPECT_TRUE(is_valid_header_value("Bearer a\tb\xe9"));
  for (const char* bad : {"a\r\nb", "a\nb", "a\x7f"}) EXPECT_FALSE(is_valid_header_value(bad)) << bad;
  EXPECT_FALSE(is_valid_header_value(std::string_view("a\0b", 3)));
}

std::string to_hex_text(size_t n) {
  char text[20];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, n, 16);
  return std::string(text, end);
}

// `data` as a zlib stream, the "deflate" coding of HTTP.
std::string zlib_compress(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                      static_cast<uLong>(data.size()), 6),
            Z_OK);
  out.resize(size);
  return out;
}

std::string gzip_of(const std::string& data) { return *gzip_compress(data); }

// `data` in chunks of the given sizes (the rest in one more), then the last chunk.
std::string chunks_of(const std::string& data, std::vector<size_t> sizes = {}) {
  std::string out;
  size_t at = 0;
  sizes.push_back(data.size());
  for (size_t size : sizes) {
    const size_t n = std::min(size, data.size() - at);
    if (n == 0) continue;
    out += to_hex_text(n) + "\r\n" + data.substr(at, n) + "\r\n";
    at += n;
  }
  return out + "0\r\n\r\n";
}

// An answer's framing is checked the same however its bytes are split
// between reads (the library reads lines a byte at a time and data in
// blocks), and the library reads the final answer alone: every interim
// answer, with its header lines, is taken out, and so are a body's transfer
// codings, its chunks among them.
TEST(AnswerFraming, SameVerdictForEverySplit) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string final_answer = ok + "content-length: 2\r\n\r\nok";
  const std::string long_header = ok + "x-long: " + std::string(kMaxHeaderLine - 10, 'a') + "\r\n\r\n";
  const std::string text = "a body the collector coded, a body the collector coded";
  const std::string gzipped = gzip_of(text);
  struct Case {
    std::string answer;
    std::optional<std::string> reads;  // what the library reads; nothing: no answer
    AnswerFault fault = AnswerFault::Malformed;
    std::string problem = {};  // when not empty, what the framing says of a malformed answer
  };
  const Case cases[] = {
      {chunked + "3\r\nabc\r\n10;x=y\r\n0123456789abcdef\r\n0\r\n\r\n", ok + "\r\nabc0123456789abcdef"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 204\r\ncontent-length: 0, 0\r\n\r\n",
       "HTTP/1.0 204\r\ncontent-length: 0, 0\r\n\r\n"},
      {"HTTP/1.1 102 Processing\r\n\r\n" + final_answer, final_answer},
      // An interim answer's fields, a length among them, say nothing of the final one.
      {"HTTP/1.1 100 Continue\r\nx-a: b\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n"
       "content-length: 7\r\n\r\nHTTP/1.1 199\r\n\r\n" + final_answer,
       final_answer},
      {"HTTP/1.1 103 Early Hints\r\n\r\n" + chunked + "2\r\nok\r\n0\r\n\r\n", ok + "\r\nok"},
      {long_header, long_header},  // the longest header line the library reads
      // Transfer codings beneath the chunks, or to the connection's end,
      // taken off in turn; a length says nothing of such a body.
      {ok + "Content-Length: 3\r\nx-a: b\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunks_of(gzipped, {1, 7}),
       ok + "x-a: b\r\n\r\n" + text},
      {ok + "Transfer-Encoding: gzip\r\nTRANSFER-ENCODING:  ,Chunked ;x=1\r\n\r\n" + chunks_of(gzipped),
       ok + "\r\n" + text},
      {ok + "Transfer-Encoding: deflate, x-gzip, chunked\r\n\r\n" + chunks_of(gzip_of(zlib_compress(text)), {5}),
       ok + "\r\n" + text},
      {ok + "Transfer-Encoding: gzip\r\ncontent-length: 1\r\n\r\n" + gzip_of("ab") + gzip_of("cd"),
       ok + "\r\nabcd"},  // two gzip members, to the connection's end
      {ok + "Transfer-Encoding: identity\r\n\r\nraw", ok + "\r\nraw"},
      {"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n"},
      {chunked + "2\r\nok\r\n", std::nullopt, AnswerFault::None},  // no last chunk: cut short
      {ok + "Transfer-Encoding: gzip\r\n\r\n" + gzipped.substr(0, gzipped.size() - 3), std::nullopt,
       AnswerFault::Malformed, "ended before its gzip transfer coding was complete"},
      {ok + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunks_of("not gzip at all"), std::nullopt,
       AnswerFault::Malformed, "is malformed: its gzip transfer coding does not decode (incorrect header check)"},
      {ok + "Transfer-Encoding: deflate\r\n\r\n" + zlib_compress("ab") + "x", std::nullopt, AnswerFault::Malformed,
       "is malformed: it has data after the end of its deflate transfer coding"},
      {ok + "Transfer-Encoding: br, chunked\r\n\r\n" + chunks_of("x"), std::nullopt, AnswerFault::Malformed,
       "uses the transfer coding br, which this client does not decode"},
      {ok + "Transfer-Encoding: chunked, gzip\r\n\r\n" + gzipped, std::nullopt, AnswerFault::Malformed,
       "applies a transfer coding after chunked, which this client does not decode"},
      {ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", std::nullopt,
       AnswerFault::Malformed, "is malformed: its Transfer-Encoding applies chunked more than once"},
      {ok + "Transfer-Encoding: , \r\n\r\n", std::nullopt, AnswerFault::Malformed,
       "is malformed: its Transfer-Encoding names no coding"},
      {ok + "Transfer-Encoding: g(z)ip\r\n\r\n", std::nullopt, AnswerFault::Malformed,
       "is malformed: its Transfer-Encoding is not a list of codings"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", std::nullopt},
      {"HTTP/1.1 100 Continue\r\nno colon\r\n\r\n" + final_answer, std::nullopt},
      {ok + "x-long: " + std::string(kMaxHeaderLine - 9, 'a') + "\r\n\r\n", std::nullopt,
       AnswerFault::HeaderLineTooLong},
      {chunked + "3\r\nabcd\r\n0\r\n\r\n", std::nullopt},  // data past the chunk's size
      {chunked + "3\r\nabc\r\n0\r\nx: y\r\n\r\n", std::nullopt},  // a trailer the library would not read
      {ok + "content-length: 1, 2\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\rcontent-length: 1\r\n\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    const bool long_one = c.answer.size() > 1000;
    for (size_t split = 0; split <= c.answer.size(); split += long_one ? 997 : 1) {
      AnswerFraming f;
      EXPECT_EQ(library_reads(f, c.answer, {split}), c.reads) << c.answer.substr(0, 80) << " split at " << split;
      EXPECT_EQ(f.fault(), c.reads ? AnswerFault::None : c.fault) << f.problem();
      if (!c.problem.empty()) {
        EXPECT_EQ(f.problem(), c.problem) << c.answer.substr(0, 80) << " split at " << split;
      }
    }
    std::vector<size_t> every_byte;
    for (size_t i = 1; i < c.answer.size(); ++i) every_byte.push_back(i);
    AnswerFraming bytewise;
    EXPECT_EQ(library_reads(bytewise, c.answer, every_byte), c.reads) << c.answer.substr(0, 80);
  }
}

// Every answer the fuzz target starts from, given by the connection in
// pieces of every size and read by the library in reads of several sizes,
// gets the verdict it gets read whole. Among them a gzip body whose
// distance reaches too far back, in chunks cut short: its fault lies behind
// a long match, which zlib had read and held back while the room it was
// given was full, and only some sizes of reads went on to find it.
TEST(AnswerFraming, EverySeedGetsOneVerdictWhateverThePiecesAndReads) {
  const std::filesystem::path seeds = std::filesystem::path(MORVID_FUZZ_SEED_DIR) / "transfer_decoding";
  constexpr size_t kBound = 16 * 1024;
  size_t tried = 0;
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string answer{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(answer.empty()) << entry.path();
    const AnswerVerdict whole = read_in_pieces(answer, answer.size(), answer.size(), kBound);
    for (size_t piece = 1; piece <= answer.size(); ++piece) {
      for (const size_t read_size : {size_t{1}, size_t{3}, size_t{7}, size_t{76}, size_t{4096}, piece}) {
        const AnswerVerdict split = read_in_pieces(answer, piece, read_size, kBound);
        const char* what = verdict_difference(whole, split);
        EXPECT_EQ(what, nullptr) << entry.path().filename() << ": pieces of " << piece << ", reads of " << read_size
                                 << " give another " << what << " (\"" << split.problem << "\" against \""
                                 << whole.problem << "\")";
      }
    }
    ++tried;
  }
  EXPECT_GE(tried, 14u);
}

// A chunked body ends by its last chunk, with the connection left open:
// the framing says the answer ended, and what follows is not read.
TEST(AnswerFraming, AChunkedBodyEndsByItsLastChunk) {
  std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunks_of(gzip_of("ok")) +
                       "HTTP/1.1 200 OK\r\n";
  AnswerFraming f;
  std::string out;
  char buf[64];
  size_t n = f.take(answer.data(), answer.size());
  ASSERT_NE(n, AnswerFraming::kFault);
  out.append(answer.data(), n);
  while ((n = f.release(buf, sizeof buf)) != 0) {
    ASSERT_NE(n, AnswerFraming::kFault);
    out.append(buf, n);
  }
  EXPECT_TRUE(f.ended());
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\n\r\nok");
}

// The final answer's status is the collector's verdict once its head came
// whole and well formed, whatever its body does after; never an interim
// answer's, nor that of a head cut short or malformed.
TEST(AnswerFraming, TheVerdictStandsOnceTheFinalHeadIsWhole) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const struct {
    std::string answer;
    int status;
    bool fault;
  } cases[] = {
      {"HTTP/1.1 100 Continue\r\n\r\n", 0, false},
      {ok + "x-a: b\r\n", 0, false},
      {ok + "content-length: 1\r\ncontent-length: 2\r\n\r\n", 0, true},
      {ok + "content-length: 5\r\n\r\nok", 200, false},
      {ok + "transfer-encoding: chunked\r\n\r\nzz\r\n", 200, true},
      {ok + "transfer-encoding: chunked\r\n\r\n0\r\nx-sum: 1\r\n\r\n", 200, true},
      {"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.0 503 Busy\r\ntransfer-encoding: br\r\n\r\nx", 503, true},
  };
  for (const auto& c : cases) {
    AnswerFraming f;
    std::string answer = c.answer;
    read_answer(f, answer, {});
    EXPECT_EQ(f.final_status(), c.status) << c.answer;
    EXPECT_EQ(f.fault() != AnswerFault::None, c.fault) << c.answer;
  }
}

// Random interim answers before a random final one, whose body has a
// length, or chunks and transfer codings, or reaches to the connection's
// end, cut into random pieces and read in reads of a random size: the
// library reads exactly the final answer's head and its decoded body, as a
// plain model says.
TEST(AnswerFraming, RandomInterimAnswersAgainstAModel) {
  std::mt19937 rng(83);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto header_lines = [&] {
    std::string lines;
    for (int i = pick(3); i > 0; --i) {
      lines += "x-h" + std::to_string(pick(9)) + ": " + std::string(pick(40), 'v') + "\r\n";
    }
    return lines;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string answer;
    for (int i = pick(4); i > 0; --i) {
      int status = 100 + pick(100);
      if (status == 101) status = 103;
      answer += "HTTP/1.1 " + std::to_string(status) + (pick(2) ? " Interim" : "") + "\r\n" + header_lines() +
                (pick(2) ? "content-length: " + std::to_string(pick(50)) + "\r\n" : "") + "\r\n";
    }
    std::string body;
    for (int i = pick(300); i > 0; --i) body += static_cast<char>(pick(3) ? 'a' + pick(3) : pick(256));
    int status = 200 + pick(400);
    if (status == 204 || status == 304) status = 200;
    const std::string head = "HTTP/1." + std::to_string(pick(2)) + " " + std::to_string(status) + "\r\n" +
                             header_lines();
    std::string expected = head;
    answer += head;
    // The codings, applied in this order.
    std::vector<std::string> codings;
    for (int i = pick(3); i > 0; --i) codings.push_back(pick(2) ? "gzip" : pick(2) ? "deflate" : "identity");
    const bool chunked = pick(3) != 0;
    if (codings.empty() && !chunked) {
      answer += "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      expected += "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    } else {
      std::string coded = body;
      std::string list;
      for (const std::string& coding : codings) {
        if (coding == "gzip") coded = gzip_of(coded);
        if (coding == "deflate") coded = zlib_compress(coded);
        list += coding + ", ";
      }
      if (chunked) list += "chunked";
      if (pick(2)) answer += "content-length: " + std::to_string(pick(50)) + "\r\n";
      answer += "transfer-encoding: " + list + "\r\n\r\n";
      std::vector<size_t> sizes;
      for (int i = pick(4); i > 0; --i) sizes.push_back(1 + pick(40));
      answer += chunked ? chunks_of(coded, sizes) : coded;
      expected += "\r\n" + body;
    }
    std::vector<size_t> cuts;
    for (size_t at = 0; at < answer.size();) {
      at += 1 + pick(pick(2) ? 3 : 200);
      if (at < answer.size()) cuts.push_back(at);
    }
    const size_t read_size = pick(2) ? 3 : 1 + pick(300);
    AnswerFraming f;
    const AnswerReading r = read_answer(f, answer, cuts, read_size);
    ASSERT_TRUE(r.whole) << answer << " " << f.problem() << ", reads of " << read_size;
    ASSERT_EQ(r.bytes, expected) << answer << ", reads of " << read_size;
  }
}

TEST(HttpUrl, Parts) {
  struct Case {
    const char* url;
    bool ok;
    bool https;
    const char* host;
    int port;
    const char* target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4318/v1/metrics", true, false, "127.0.0.1", 4318, "/v1/metrics"},
      {"HTTPS://Collector.example", true, true, "Collector.example", 443, "/"},
      {"http://[::1]:8080?x=1", true, false, "::1", 8080, "/?x=1"},
      {"http://user@host/", false}, {"ftp://host/", false}, {"http://:80/", false},
      {"http://host:99999/", false}, {"http://host/a b", false}, {"http://host/#f", false}, {"http://host:/", true, false, "host", 80, "/"},
  };
  for (const Case& c : cases) {
    const auto u = parse_http_url(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!u) continue;
    EXPECT_EQ(u->https, c.https) << c.url;
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
}

TEST(RetryDelay, DoublesUpToTheCap) {
  OtlpPushOptions o;  // 100 ms, cap 2000
  const uint64_t expected[] = {100, 200, 400, 800, 1600, 2000, 2000};
  for (uint32_t a = 1; a <= 7; ++a) EXPECT_EQ(retry_delay("e", o, a), expected[a - 1]) << a;
  o.retry_backoff_max_ms = 0;
  EXPECT_EQ(retry_delay("e", o, 40), 100ull << 31);
  o.retry_backoff_ms = 1ull << 62;
  EXPECT_EQ(retry_delay("e", o, 5), UINT64_MAX);
  o = OtlpPushOptions{};
  o.retry_jitter_ratio = 0.5;
  for (int i = 0; i < 200; ++i) {
    const uint64_t d = retry_delay("e", o, 9);
    EXPECT_GE(d, 2000u);
    EXPECT_LE(d, 3000u);  // the jitter may pass the cap
  }
}

class RetryDelayFile : public TempDirTest {};

TEST(RetryDelay, AdaptiveLinearMultiplier) {
  OtlpPushOptions o = breaker_options("adaptive-linear", 10, 1000);
  o.adaptive_retry = true;
  breaker_record_failure("e", o);
  breaker_record_failure("e", o);  // m = 1 + 2
  const uint64_t expected[] = {300, 600, 1200, 2000, 2000};
  for (uint32_t a = 1; a <= 5; ++a) EXPECT_EQ(retry_delay("e", o, a), expected[a - 1]) << a;
}

TEST_F(RetryDelayFile, EwmaMultiplierFromASharedScore) {
  const std::string path = this->path("state.json");
  for (auto [score, m] : {std::pair{0.0625, 2}, {0.05, 1}, {1.0, 9}}) {
    OtlpPushOptions e;
    e.adaptive_retry = true;
    e.adaptive_retry_mode = AdaptiveRetryMode::Ewma;
    e.circuit_breaker_scope_key = "ewma-" + std::to_string(score);
    e.circuit_breaker_state_path = path;
    const std::string doc = "{\"" + *e.circuit_breaker_scope_key + "\":{\"ewma_error_score\":" +
                            std::to_string(score) + "}}";
    ASSERT_TRUE(write_whole_file(path, std::span(reinterpret_cast<const uint8_t*>(doc.data()), doc.size())));
    EXPECT_EQ(retry_delay("e", e, 1), 100u * m) << score;
  }
}

TEST(Breaker, ThresholdOpensAndASuccessForgets) {
  const OtlpPushOptions o = breaker_options("threshold", 3, 60000);
  breaker_record_failure("e", o);
  breaker_record_failure("e", o);
  breaker_record_success("e", o);
  EXPECT_FALSE(breaker_entry_copy("threshold"));
  for (int i = 0; i < 3; ++i) breaker_record_failure("e", o);
  auto s = breaker_entry_copy("threshold");
  ASSERT_TRUE(s);
  EXPECT_GT(s->open_until_ms, 0u);
  EXPECT_EQ(s->half_open_remaining_probes, 1u);
  const auto refused = breaker_admit("http://c/", o);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Internal error: OTLP circuit breaker open for endpoint http://c/ until "));
}

// A clock the breaker tests move by hand: windows open and end exactly when
// a test says, however slowly the machine runs.
std::atomic<uint64_t> fake_now{0};
uint64_t read_fake_now() { return fake_now.load(); }

class FakeBreakerClock {
 public:
  explicit FakeBreakerClock(uint64_t start) {
    fake_now = start;
    set_breaker_clock(read_fake_now);
  }
  ~FakeBreakerClock() { set_breaker_clock(nullptr); }
  void advance(uint64_t ms) { fake_now += ms; }
};

TEST(Breaker, ProbesOneAtATime) {
  FakeBreakerClock clock(1'000'000);
  const OtlpPushOptions o = breaker_options("probes", 1, 30, 2);
  breaker_record_failure("e", o);
  EXPECT_EQ(breaker_entry_copy("probes")->open_until_ms, 1'000'030u);
  clock.advance(29);
  const auto open = breaker_admit("http://c/", o);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "Internal error: OTLP circuit breaker open for endpoint http://c/ until 1000030");
  clock.advance(1);  // the window's last moment counts as over
  auto first = breaker_admit("http://c/", o);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Admission::Probe);
  const auto second = breaker_admit("http://c/", o);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "Internal error: OTLP circuit breaker half-open probe already in flight for endpoint http://c/");
  breaker_record_success("e", o);
  EXPECT_EQ(*breaker_admit("http://c/", o), Admission::Probe);  // the second of two probes
  breaker_record_success("e", o);
  EXPECT_FALSE(breaker_entry_copy("probes"));  // closed and forgotten
  EXPECT_EQ(*breaker_admit("http://c/", o), Admission::Admitted);

  // A failed probe opens a new full window from its own moment.
  breaker_record_failure("e", o);
  clock.advance(30);
  EXPECT_EQ(*breaker_admit("http://c/", o), Admission::Probe);
  breaker_record_failure("e", o);
  EXPECT_EQ(breaker_entry_copy("probes")->open_until_ms, 1'000'090u);
  EXPECT_FALSE(admitted(o));

  // A probe given back leaves the breaker half-open, not stuck in flight.
  clock.advance(30);
  EXPECT_EQ(*breaker_admit("http://c/", o), Admission::Probe);
  breaker_release_probe("http://c/", o);
  EXPECT_EQ(breaker_entry_copy("probes")->half_open_remaining_probes, 2u);
  EXPECT_EQ(*breaker_admit("http://c/", o), Admission::Probe);
}

TEST(BreakerJson, Forms) {
  EXPECT_EQ(serialize_breaker_registry({}), "{}");
  BreakerRegistry one{{"k\"", OtlpCircuitBreakerState{1, 2, 3, true, 1.0}}};
  EXPECT_EQ(serialize_breaker_registry(one),
            "{\"k\\\"\":{\"consecutive_failures\":1,\"open_until_ms\":2,\"half_open_remaining_probes\":3,"
            "\"half_open_in_flight\":true,\"ewma_error_score\":1.0}}");
  auto s = parse_breaker_state("{\"open_until_ms\":7,\"other\":[null],\"ewma_error_score\":1}");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->open_until_ms, 7u);
  EXPECT_EQ(s->ewma_error_score, 1.0);
  EXPECT_EQ(s->consecutive_failures, 0u);
  auto a = parse_breaker_state("[4, 5]");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->open_until_ms, 5u);
  EXPECT_EQ(parse_breaker_state("[0,0,0,false,0,1]").error(), "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(parse_breaker_state("\"x\"").error(), "invalid type: expected struct OtlpCircuitBreakerState");
  EXPECT_FALSE(parse_breaker_state("{\"consecutive_failures\":4294967296}"));
  EXPECT_FALSE(parse_breaker_state("{\"half_open_in_flight\":null}"));
  EXPECT_FALSE(parse_breaker_registry("[]"));
}

// The registry reader takes entries straight from the JSON text; it must keep
// exactly the entries that reading each value on its own keeps.
TEST(BreakerJson, RegistryEntriesAsSingleEntriesRead) {
  const char* values[] = {
      R"({"consecutive_failures":3,"open_until_ms":18446744073709551615,"ewma_error_score":0.25})",
      R"({"consecutive_failures":1,"consecutive_failures":2})",
      R"({"consecutive_failures":"x","consecutive_failures":2})",
      R"({"consecutive_failures":2,"consecutive_failures":-1})",
      R"({"half_open_in_flight":true,"extra":{"a":[1,{"b":null}]},"half_open_remaining_probes":4294967295})",
      R"({"half_open_remaining_probes":4294967296})",
      R"({"open_until_ms":1.0})",
      R"({"ewma_error_score":null})",
      R"({"ewma_error_score":-2e-3})",
      R"({"ewma_error_score":[1]})",
      R"({})",
      R"([])",
      R"([1, 2, 3, true, 0.5])",
      R"([1, 2, 3, true, 0.5, 6])",
      R"([1, "x"])",
      R"(["x"])",
      R"(null)",
      R"("state")",
      R"(7)",
  };
  for (const char* value : values) {
    const std::string doc = std::string(R"({"a":{"open_until_ms":9},"k":)") + value + R"(,"z":"x"})";
    auto reg = parse_breaker_registry(doc);
    ASSERT_TRUE(reg) << doc << ": " << reg.error();
    auto single = parse_breaker_state(value);
    ASSERT_EQ(reg->count("k"), single ? 1u : 0u) << value;
    if (single) {
      EXPECT_EQ(reg->at("k"), *single) << value;
    }
    EXPECT_EQ(reg->at("a").open_until_ms, 9u) << value;
    EXPECT_EQ(reg->count("z"), 0u) << value;
    auto found = find_breaker_entry(doc, "k");
    ASSERT_TRUE(found) << value;
    EXPECT_EQ(found->has_value(), single.has_value()) << value;
  }
  // Malformed JSON anywhere fails the document, with the reader's position.
  EXPECT_EQ(parse_breaker_registry(R"({"k":{"open_until_ms":1,}})").error(), "trailing comma at line 1 column 25");
  EXPECT_EQ(parse_breaker_registry(R"({"k":[1 2]})").error(), "expected `,` or `]` at line 1 column 9");
  // A number beyond the double range spoils only the entry holding it.
  auto beyond = parse_breaker_registry(R"({"j":{"consecutive_failures":1e400},"k":{"open_until_ms":3},"l":[0,0,0,false,-1e999]})");
  ASSERT_TRUE(beyond) << beyond.error();
  EXPECT_EQ(beyond->size(), 1u);
  EXPECT_EQ(beyond->at("k").open_until_ms, 3u);
  auto found = find_breaker_entry("\xEF\xBB\xBF" R"({"j":{"a":1e400},"k":{}})", "k");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->has_value());
}

// A write changes the key's own members and keeps every other member as it
// was written, readable or not, also those read before a fault.
TEST(BreakerJson, StateDocumentKeepsOtherMembers) {
  OtlpCircuitBreakerState s;
  s.consecutive_failures = 2;
  const std::string text = R"({ "a": {"consecutive_failures": 1e400}, "k": {"open_until_ms": 5}, "b": [1], "k": 7 })";
  StateDocument doc = read_state_document(text, "k");
  EXPECT_TRUE(doc.document);
  EXPECT_FALSE(doc.entry);  // the later member counts, and it is unreadable
  EXPECT_EQ(write_state_document(doc, "k", s),
            R"({"a": {"consecutive_failures": 1e400},"b": [1],"k":{"consecutive_failures":2,"open_until_ms":0,)"
            R"("half_open_remaining_probes":0,"half_open_in_flight":false,"ewma_error_score":0.0}})");
  EXPECT_EQ(write_state_document(doc, "k", std::nullopt), R"({"a": {"consecutive_failures": 1e400},"b": [1]})");
  StateDocument cut = read_state_document(R"({"a":{},"k":{"open_until_ms":1},"b":)", "k");
  EXPECT_FALSE(cut.document);
  EXPECT_FALSE(cut.entry);
  EXPECT_EQ(write_state_document(cut, "k", std::nullopt), R"({"a":{}})");
  EXPECT_FALSE(read_state_document("[]", "k").document);
  // Quotes, backslashes and brackets inside strings, and the key written with an escape.
  const std::string tricky = R"({"x\"}":{"u":"a\\\"]}"},"k\u0031":{"open_until_ms":9},"y":"}"})";
  StateDocument t = read_state_document(tricky, "k1");
  EXPECT_TRUE(t.document);
  ASSERT_TRUE(t.entry);
  EXPECT_EQ(t.entry->open_until_ms, 9u);
  EXPECT_EQ(t.others, (std::vector<std::string_view>{R"("x\"}":{"u":"a\\\"]}"})", R"("y":"}")"}));
  for (const char* bad : {R"({"a":[1}})", R"({"a":1,})", R"({"a" 1})", R"({"a":{"b":"}})", R"({"a":1}x)"}) {
    EXPECT_FALSE(read_state_document(bad, "k").document) << bad;
  }
  EXPECT_EQ(write_state_document(read_state_document("", "k"), "k", std::nullopt), "{}");
}

TEST(Gzip, RoundTrip) {
  const std::string data(100000, 'q');
  auto z = gzip_compress(data);
  ASSERT_TRUE(z);
  EXPECT_EQ(static_cast<uint8_t>((*z)[0]), 0x1f);
  EXPECT_EQ(static_cast<uint8_t>((*z)[1]), 0x8b);
  z_stream s{};
  ASSERT_EQ(inflateInit2(&s, 31), Z_OK);
  std::string out(data.size(), '\0');
  s.next_in = reinterpret_cast<Bytef*>(z->data());
  s.avail_in = static_cast<uInt>(z->size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  inflateEnd(&s);
  EXPECT_EQ(out, data);
}

}  // namespace
}  // namespace morvid
