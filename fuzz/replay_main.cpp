// Runs a fuzz target without libFuzzer: every input named (a file, or every
// file of a folder named), and for each a fixed set of mutations made from a
// seeded generator, through the target's LLVMFuzzerTestOneInput. The
// ordinary build links each target with this driver and runs it over the
// target's seeds as a test, so every target keeps building and its seeds
// keep passing between fuzzing runs; a crashing input the fuzzer saved
// replays here by naming its file.
//
// Usage: <target>_replay [-mutations=N] (file | folder)...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Input = std::vector<uint8_t>;

// Values that sit on the edges parsers check: zero, one, sign bits, all
// ones, and sizes just past what a 32-bit or 64-bit count can hold.
constexpr uint64_t kEdgeValues[] = {0,          1,          0x7F,       0x80,       0xFF,      0x7FFF,
                                    0xFFFF,     0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 1ull << 32, 1ull << 62,
                                    ~0ull >> 1, ~0ull - 1,  ~0ull};

// One change at a random place: a bit flipped, a byte replaced, an edge
// value written over 1, 2, 4 or 8 bytes, a cut, a stretch repeated or
// removed, or random bytes inserted.
void mutate_once(Input& in, std::mt19937_64& rng) {
  const auto below = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  if (in.empty()) {
    in.push_back(static_cast<uint8_t>(rng()));
    return;
  }
  const size_t at = below(in.size());
  switch (rng() % 7) {
    case 0:
      in[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
      break;
    case 1:
      in[at] = static_cast<uint8_t>(rng());
      break;
    case 2: {
      const uint64_t v = kEdgeValues[below(std::size(kEdgeValues))];
      const size_t width = size_t{1} << (rng() % 4);
      for (size_t i = 0; i < width && at + i < in.size(); ++i) in[at + i] = static_cast<uint8_t>(v >> (8 * i));
      break;
    }
    case 3:
      in.resize(at);
      break;
    case 4: {
      const size_t len = 1 + below(std::min<size_t>(in.size() - at, 64));
      const Input piece(in.begin() + static_cast<ptrdiff_t>(at), in.begin() + static_cast<ptrdiff_t>(at + len));
      in.insert(in.begin() + static_cast<ptrdiff_t>(below(in.size() + 1)), piece.begin(), piece.end());
      break;
    }
    case 5: {
      const size_t len = 1 + below(std::min<size_t>(in.size() - at, 64));
      in.erase(in.begin() + static_cast<ptrdiff_t>(at), in.begin() + static_cast<ptrdiff_t>(at + len));
      break;
    }
    default: {
      Input extra(1 + below(16));
      for (uint8_t& b : extra) b = static_cast<uint8_t>(rng());
      in.insert(in.begin() + static_cast<ptrdiff_t>(at), extra.begin(), extra.end());
      break;
    }
  }
}

bool read_file(const std::filesystem::path& path, Input& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

void run(const Input& in) { LLVMFuzzerTestOneInput(in.data(), in.size()); }

}  // namespace

int main(int argc, char** argv) {
  long mutations = 1000;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("-mutations=", 0) == 0) {
      mutations = std::strtol(arg.c_str() + std::strlen("-mutations="), nullptr, 10);
      continue;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      std::vector<std::filesystem::path> in_folder;
      for (const auto& e : std::filesystem::directory_iterator(arg, ec)) {
        if (e.is_regular_file()) in_folder.push_back(e.path());
      }
      // The same order on every machine: the mutations depend on it.
      std::sort(in_folder.begin(), in_folder.end());
      files.insert(files.end(), in_folder.begin(), in_folder.end());
    } else {
      files.emplace_back(arg);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: %s [-mutations=N] (file | folder)...\n", argv[0]);
    return 2;
  }
  std::mt19937_64 rng(0x6d6f72766964);
  for (const auto& path : files) {
    Input seed;
    if (!read_file(path, seed)) {
      std::fprintf(stderr, "%s: cannot read\n", path.c_str());
      return 2;
    }
    run(seed);
    for (long m = 0; m < mutations; ++m) {
      Input in = seed;
      for (uint64_t k = 1 + rng() % 4; k > 0; --k) mutate_once(in, rng);
      run(in);
    }
  }
  std::printf("replayed %zu inputs, %ld mutations of each\n", files.size(), mutations);
  return 0;
}
