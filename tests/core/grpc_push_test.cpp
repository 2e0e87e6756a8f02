/*
 * Checks the gRPC push helpers: how a status code and message become error text, which codes are
 * retried, which metadata values pass, how PEM option files are read, and that a push whose
 * payload cannot decode hands the circuit breaker's probe back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "metrics/push/breaker.h"
#include "metrics/push/grpc/grpc_attempts.h"
#include "metrics/push/grpc/grpc_push.h"
#include "metrics/push/grpc/grpc_status.h"

namespace morvid {
namespace {

// A known code gives its fixed description and an unknown one such as 99 gives "Unknown error"; a
// non-empty message follows in double quotes, with quotes, backslashes and control bytes escaped
// and an invalid UTF-8 byte replaced by the replacement character.
TEST(GrpcStatus, Texts) {
  struct Case {
    int code;
    std::string message;
    std::string text;
  };
  const Case cases[] = {
      {0, "", "code: 'The operation completed successfully'"},
      {4, "", "code: 'Deadline expired before operation could complete'"},
      {7, "", "code: 'The caller does not have permission to execute the specified operation'"},
      {16, "no", "code: 'The request does not have valid authentication credentials', message: \"no\""},
      {99, "", "code: 'Unknown error'"},
      {1, "Timeout expired", "code: 'The operation was cancelled', message: \"Timeout expired\""},
      {13, "a\"b\\c\td\re\nf\x01g\x7f", R"(code: 'Internal error', message: "a\"b\\c\td\re\nf\u{1}g\u{7f}")"},
      {3, "caf\xc3\xa9 \xff", "code: 'Client specified an invalid argument', message: \"caf\xc3\xa9 \xef\xbf\xbd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(grpc_status_text(c.code, c.message), c.text) << c.code;
  // Of codes 0 through 16, exactly 4, 8 and 14 are retried.
  for (int code = 0; code <= 16; ++code) {
    EXPECT_EQ(grpc_code_is_retried(code), code == 4 || code == 8 || code == 14) << code;
  }
}

// Space and printable ASCII punctuation pass; tab, newline, DEL, a NUL inside the view and any
// byte above 0x7f fail.
TEST(GrpcMetadata, AsciiValuesOnly) {
  EXPECT_TRUE(is_valid_grpc_metadata_value("Bearer a-b_c.d~e+f/g= !"));
  for (std::string_view bad : {std::string_view("a\tb"), std::string_view("a\nb"), std::string_view("a\x7f"),
                               std::string_view("caf\xc3\xa9"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(is_valid_grpc_metadata_value(bad)) << bad;
  }
}

// Each test gets its own directory, named by the steady clock's count, which TearDown removes with
// everything in it.
class PemFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("morvid-grpc-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path dir_;
};

// Only a file of zero bytes is refused as empty, and its content is not judged. Each error names
// the option and the path, and a failed read ends with the system's reason.
TEST_F(PemFiles, ReadWholeNeverEmpty) {
  const std::string blank = write("blank.pem", " \n");
  EXPECT_EQ(*read_pem_option_file(blank, "ca_cert_pem_path"), " \n");  // content is not judged here
  const std::string empty = write("empty.pem", "");
  EXPECT_EQ(read_pem_option_file(empty, "ca_cert_pem_path").error().message(),
            "Invalid query: ca_cert_pem_path '" + empty + "' is empty");
  const std::string missing = (dir_ / "missing.pem").string();
  EXPECT_EQ(read_pem_option_file(missing, "client_key_pem_path").error().message(),
            "Invalid query: Failed reading client_key_pem_path '" + missing + "': No such file or directory");
  EXPECT_EQ(read_pem_option_file(dir_.string(), "client_cert_pem_path").error().message(),
            "Invalid query: Failed reading client_cert_pem_path '" + dir_.string() + "': Is a directory");
}

TEST(GrpcPush, UndecodablePayloadGivesTheProbeBack) {
  OtlpPushOptions o;
  o.circuit_breaker_scope_key = "grpc-undecodable";
  // A threshold of one lets the single recorded failure open the breaker. Sleeping 30 ms outlasts
  // the 20 ms open time, so the next admission is a probe.
  o.circuit_breaker_failure_threshold = 1;
  o.circuit_breaker_open_ms = 20;
  breaker_record_failure("e", o);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // A field of wire type 7 does not exist: the payload cannot decode.
  const auto r = export_otlp_grpc(std::string_view("\x0f\x01", 2), "http://127.0.0.1:9", o);
  // The decode fails before anything is sent, and the probe this push took is returned, so the
  // breaker admits the next push as the probe again.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      "Invalid query: Invalid OTLP protobuf payload: failed to decode Protobuf message: "));
  // The probe came back: the next push is admitted as the probe again.
  EXPECT_EQ(*breaker_admit("http://127.0.0.1:9", o), Admission::Probe);
}

}  // namespace
}  // namespace morvid
