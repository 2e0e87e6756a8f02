/*
 * Binds brute-force vector search for Python. The row count is checked against the id count first,
 * then the metric is read (cosine when none is given). One of three paths is chosen: no rows gives
 * an empty result without searching, rows of one width go as flat data to the matrix search, and
 * rows of differing widths go as spans to the row search. Both searches give the same hit list,
 * which becomes a Python list of BruteForceResult with distance and similarity widened to double.
 */
#include "bindings/brute_force.h"

#include <cstdio>
#include <expected>
#include <limits>
#include <span>
#include <vector>
#include <string>

#include "bindings/class_builder.h"
#include "bindings/repr_text.h"
#include "vector/brute_force.h"

namespace morvid::py {
namespace {

// Distance and similarity are shown with four decimals.
std::string brute_force_result_repr(const BruteForceResult& r) {
  return fill("BruteForceResult(node_id={}, distance={}, similarity={})", plain(r.node_id), fixed4(r.distance),
              fixed4(r.similarity));
}

}  // namespace

template <>
ClassDef& class_def<BruteForceResult>() {
  using R = BruteForceResult;
  // Static, so the class is built on the first call and every later call returns the same
  // definition.
  static ClassDef& def = ClassBuilder<R>("BruteForceResult", "Brute force search result")
                             .field<&R::node_id>("node_id")
                             .field<&R::distance>("distance")
                             .field<&R::similarity>("similarity")
                             .repr<&brute_force_result_repr>()
                             .done();
  return def;
}

PyResult<PyRef> brute_force_search(FloatRows vectors, Int64Array node_ids, FloatVector query, int32_t k,
                                   std::optional<std::string_view> metric) {
  // The mismatch is raised before the metric is read or any search runs.
  if (vectors.rows() != node_ids.values.size()) {
    return raise_runtime_error(std::string(brute_force_error_text(BruteForceError::CountMismatch)));
  }
  const DistanceMetric m = parse_distance_metric(metric.value_or("cosine"));
  std::expected<std::vector<BruteForceHit>, BruteForceError> hits;
  // Zero rows skip the search whatever k or the query hold, giving an empty list.
  if (vectors.rows() == 0) {
    hits = std::vector<BruteForceHit>{};
  } else if (std::optional<size_t> width = vectors.uniform_width()) {
    hits = brute_force_search_matrix(vectors.data, *width, node_ids.values, query.values, k, m);
  } else {
    // Rows of differing widths are passed as spans borrowing from `vectors`, which lives until the
    // call returns.
    std::vector<std::span<const float>> rows;
    rows.reserve(vectors.rows());
    for (size_t i = 0; i < vectors.rows(); ++i) rows.push_back(vectors.row(i));
    hits = morvid::brute_force_search(rows, node_ids.values, query.values, k, m);
  }
  if (!hits) return raise_runtime_error(std::string(brute_force_error_text(hits.error())));
  // Each slot is filled with PyList_SET_ITEM, which takes over the item's reference. If a
  // conversion fails, the PyRef drops the partly filled list.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(hits->size())));
  if (!list) return error_set();
  for (size_t i = 0; i < hits->size(); ++i) {
    const BruteForceHit& h = (*hits)[i];
    PyObject* item = Converter<BruteForceResult>::to_py(
        BruteForceResult{h.node_id, static_cast<double>(h.distance), static_cast<double>(h.similarity)});
    if (!item) return error_set();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace morvid::py
