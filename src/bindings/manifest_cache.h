// The manifest argument of the index searches and the parsed form an index
// keeps of it. Searches pass the whole vector-store manifest as JSON with
// every call; parsing it costs far more than the search itself. A Python str
// never changes, so the index keeps the last manifest it parsed together
// with a reference to the str it came from: the same object again (or a str
// of the same text) needs no second parse. Results and errors are those of a
// fresh parse; a text that fails to parse is not kept.
//
// Every call holds the interpreter lock throughout, which is what guards the
// cache (a search holds its index's lock only shared).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "bindings/convert.h"
#include "bindings/errors.h"
#include "bindings/py_ref.h"
#include "vector/search_manifest.h"

namespace morvid::py {

// A `manifest_json` argument: a str (converted and refused as any text
// argument) with the object it came from, borrowed for the call.
struct ManifestText {
  PyObject* object = nullptr;
  std::string_view text;
};

template <>
struct Converter<ManifestText> {
  static bool from_py(PyObject* obj, ManifestText& out) {
    out.object = obj;
    return text_from_py(obj, out.text);
  }
};

class ManifestCache {
 public:
  // The manifest read for `use`: the kept one when `manifest` is the str it
  // came from or holds the same text, else a fresh parse, which is then
  // kept. RuntimeError "Failed to parse manifest: {}" when the text cannot
  // be read.
  PyResult<const SearchManifest*> get(const ManifestText& manifest, ManifestUse use);
  // Changes with every manifest kept: what a search builds from the kept
  // manifest is valid while it stays the same.
  uint64_t generation() const { return generation_; }

 private:
  PyRef text_;  // the str the kept manifest was parsed from
  std::unique_ptr<SearchManifest> parsed_;
  uint64_t generation_ = 0;
};

}  // namespace morvid::py
