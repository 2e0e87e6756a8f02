// The built-in public roots as gRPC's default trust anchors. gRPC parses the
// PEM text it is handed with every connection's TLS context, about 140
// certificates and tens of milliseconds for the built-in bundle, but its
// default roots it parses once per process and keeps. The roots are the same
// bytes either way; only the parsing is shared.
#pragma once

namespace morvid {

// Whether a connection that should trust exactly the built-in roots can give
// gRPC no roots of its own and get the defaults. gRPC reads its defaults from
// the file named by GRPC_DEFAULT_SSL_ROOTS_FILE_PATH ahead of the roots this
// module offers, so while that variable is set, or once gRPC took its
// defaults from somewhere else, the answer is no and the caller passes the
// PEM text itself.
bool grpc_defaults_are_public_roots();

}  // namespace morvid
