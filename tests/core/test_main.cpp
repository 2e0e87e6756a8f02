// The test binary's entry: the tests, or one child mode (child_mode.h).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "child_mode.h"

namespace morvid::testing_child {

// A function-local static, so child modes registered during static initialisation in other files
// find the map already constructed.
std::map<std::string, ChildMain>& child_modes() {
  static std::map<std::string, ChildMain> modes;
  return modes;
}

}  // namespace morvid::testing_child

int main(int argc, char** argv) {
  constexpr const char* kChild = "--child=";
  // Exactly one argument of the form --child=NAME selects a child mode; any other command line
  // runs the tests.
  if (argc == 2 && std::strncmp(argv[1], kChild, std::strlen(kChild)) == 0) {
    const std::string name = argv[1] + std::strlen(kChild);
    auto& modes = morvid::testing_child::child_modes();
    auto found = modes.find(name);
    if (found == modes.end()) {
      std::fprintf(stderr, "no child mode %s\n", name.c_str());
      // Exit code 2 tells the parent the named mode does not exist.
      return 2;
    }
    // The child mode's return value becomes the process exit code; the test framework is never
    // initialised in this path.
    return found->second();
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
