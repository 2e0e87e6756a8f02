// Work a test hands to a fresh process of this binary (one that inherits
// nothing from the test, as a forked copy would: its locks, say). The test
// runs the binary with `--child=NAME` as its only argument; main() then runs
// the function registered under NAME instead of the tests, and exits with
// what it returns. Such a function is no test: discovery never lists it.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace morvid::testing_child {

using ChildMain = std::function<int()>;

std::map<std::string, ChildMain>& child_modes();

struct RegisterChildMode {
  RegisterChildMode(const std::string& name, ChildMain run) { child_modes()[name] = std::move(run); }
};

}  // namespace morvid::testing_child
