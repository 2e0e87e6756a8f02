// The public root certificates every TLS connection of the pushes trusts,
// compiled into the program at build time from Debian's ca-certificates
// bundle; the operating system's store is never read at run time.
#pragma once

#include <string_view>

namespace morvid {

// The PEM text of the bundle.
std::string_view public_roots_pem();

}  // namespace morvid
