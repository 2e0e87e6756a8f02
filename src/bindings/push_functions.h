// The module functions that push the replication metric set to an OTLP
// collector over HTTP: arguments converted and checked first (before the
// database is looked at), then the Database lock (shared) for rendering and
// the whole push, retry waits included.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace morvid::py {

// The registered definitions of push_replication_metrics_otel_json and
// push_replication_metrics_otel_protobuf.
PyMethodDef& push_replication_metrics_otel_json_def();
PyMethodDef& push_replication_metrics_otel_protobuf_def();

}  // namespace morvid::py
