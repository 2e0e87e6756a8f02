// Opening a file that a caller names as data to read (a certificate, a key,
// a backup source, a state file): only a regular file is opened, links
// followed. A FIFO would hold the caller until some writer came, a device
// such as /dev/zero yields bytes without end, and a directory has none; each
// is refused before anything waits on it or reads from it.
#pragma once

#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/name_folder.h"
#include "util/error.h"

namespace morvid {

// The text of the Io error that refuses such a path.
inline constexpr std::string_view kNotARegularFile = "not a regular file";

// Whether a symbolic link at the name itself leads on to the file, or is
// refused as no regular file (directories above the name are followed
// either way).
enum class AtLink : uint8_t { Follow, Refuse };

// A read-only handle on the regular file at `path`. A directory fails with
// the Io error EISDIR, anything else that is no regular file with the Io
// error kNotARegularFile; a name that cannot be examined or opened fails
// with the operating system's Io error (ENOENT for a missing file).
// The open never blocks, and what it opened is checked again, so a FIFO put
// at the name between the check and the open is refused too.
Result<File> open_regular_file(const std::string& path, AtLink links = AtLink::Follow);

// A read-write handle on the regular file at `path`, created empty when
// nothing stands there, for files this code writes in place (a log segment,
// a lock file that holds a mark). A link at the name is refused, so that
// nothing is ever written or created where it leads; anything else is
// refused as above, before it is opened.
Result<File> open_regular_file_for_writing(const std::string& path, Env* env = nullptr);

// The same two for the name of an open folder (name_folder.h), where a
// writer looked at it: the name is never followed as a link, and a link
// there is refused as no regular file.
Result<File> open_regular_file_at(const NameFolder& at);
Result<File> open_regular_file_for_writing_at(const NameFolder& at);

// The operating system's reason in a refusal or a failed open of the above,
// for messages that name the file themselves ("No such file or directory",
// "not a regular file").
std::string open_failure_reason(const DbError& e);

}  // namespace morvid
