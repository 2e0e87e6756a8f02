// Opening a file that a caller names as data to read (a certificate, a key,
// a backup source, a state file): only a regular file is opened, links
// followed. A FIFO would hold the caller until some writer came, a device
// such as /dev/zero yields bytes without end, and a directory has none; each
// is refused before anything waits on it or reads from it.
#pragma once

#include <string>
#include <string_view>

#include "platform/file.h"
#include "util/error.h"

namespace morvid {

// The text of the Io error that refuses such a path.
inline constexpr std::string_view kNotARegularFile = "not a regular file";

// A read-only handle on the regular file at `path`. A directory fails with
// the Io error EISDIR, anything else that is no regular file with the Io
// error kNotARegularFile; a name that cannot be examined or opened fails
// with the operating system's Io error (ENOENT for a missing file).
// The open never blocks, and what it opened is checked again, so a FIFO put
// at the name between the check and the open is refused too.
Result<File> open_regular_file(const std::string& path);

// The operating system's reason in a refusal or a failed open of the above,
// for messages that name the file themselves ("No such file or directory",
// "not a regular file").
std::string open_failure_reason(const DbError& e);

}  // namespace morvid
