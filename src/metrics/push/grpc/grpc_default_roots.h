// The built-in public roots as gRPC's default trust anchors. gRPC parses the
// PEM text it is handed with every connection's TLS context, about 140
// certificates and tens of milliseconds for the built-in bundle, but its
// default roots it parses once per process and keeps. The roots are the same
// bytes either way; only the parsing is shared.
#pragma once

#include <grpcpp/support/channel_arguments.h>

namespace morvid {

// Whether gRPC's default roots are the built-in ones, so that a connection
// trusting exactly those can give gRPC no roots of its own. gRPC settles its
// defaults once per process, when a connection first needs them, and prefers
// others to the ones offered: the file named by
// GRPC_DEFAULT_SSL_ROOTS_FILE_PATH, or another user of the library in the
// process. So the first call, inside a runtime, offers gRPC the built-in
// roots and makes it settle its defaults with a connection that cannot reach
// anything (`args` are its channel's); the answer holds for the life of the
// process. A process that never asks leaves gRPC's defaults alone.
bool grpc_defaults_are_public_roots(const grpc::ChannelArguments& args);

}  // namespace morvid
