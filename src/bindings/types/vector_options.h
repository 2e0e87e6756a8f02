// The configuration, option and result classes shared by the two vector
// indexes: IvfConfig, PqConfig, SearchOptions (settings unset or a value,
// defaults applied by the index), SearchResult and IvfStats (read-only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bindings/errors.h"
#include "bindings/instance.h"
#include "bindings/py_ref.h"
#include "util/binary.h"
#include "vector/ivf/search.h"

namespace morvid::py {

struct IvfConfig {
  std::optional<int32_t> n_clusters;
  std::optional<int32_t> n_probe;
  std::optional<std::string> metric;
};
MORVID_PY_CLASS(IvfConfig);

struct PqConfig {
  std::optional<int32_t> num_subspaces;
  std::optional<int32_t> num_centroids;
  std::optional<int32_t> max_iterations;
};
MORVID_PY_CLASS(PqConfig);

struct SearchOptions {
  std::optional<int32_t> n_probe;
  std::optional<double> threshold;
};
MORVID_PY_CLASS(SearchOptions);

struct SearchResult {
  int64_t vector_id = 0;
  int64_t node_id = 0;
  double distance = 0.0;    // a 32-bit value, widened
  double similarity = 0.0;  // a 32-bit value, widened
};
MORVID_PY_CLASS(SearchResult);

// The statistics record of the index, read-only in Python.
using morvid::IvfStats;
MORVID_PY_CLASS(IvfStats);

// The settings a search copies from its options at the start of the call;
// absent without options. n_probe is sign-extended, the threshold rounded to
// 32 bits.
std::optional<SearchParams> search_params_of(const std::optional<SearchOptions>& options);

// The bytes of a `bytes` argument (any other type: TypeError naming it),
// borrowed for the call.
PyResult<ByteSpan> bytes_argument(PyObject* obj, const char* name);
PyResult<PyRef> bytes_to_py(const Bytes& bytes);

// A new list of SearchResult objects, in order.
PyResult<PyRef> search_results_to_list(const std::vector<SearchHit>& hits);

}  // namespace morvid::py
