// The module functions that push the replication metric set to an OTLP
// collector over HTTP or gRPC: arguments converted and checked first (before the
// database is looked at), then the Database lock (shared) for rendering and
// the whole push, retry waits included.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace morvid::py {

// The registered definitions of push_replication_metrics_otel_json,
// push_replication_metrics_otel_protobuf and push_replication_metrics_otel_grpc.
PyMethodDef& push_replication_metrics_otel_json_def();
PyMethodDef& push_replication_metrics_otel_protobuf_def();
PyMethodDef& push_replication_metrics_otel_grpc_def();

}  // namespace morvid::py
