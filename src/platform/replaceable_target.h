// What a copy renamed over a name may replace there: nothing, a regular
// file, or a symbolic link that leads to either (the link itself, never what
// it leads to), as name_destination.h finds them. Anything else is refused:
// a rename would take a device node, a FIFO or a socket away from those who
// use it, a folder is no file to replace (removing it would destroy what it
// holds), and a link to a folder, a device or a descriptor (/dev/fd,
// /dev/stdout on a writable /dev) is how others reach those.
//
// Everything here happens in the name's open folder (name_folder.h), where
// the caller made its temporary file: the look and the rename see the same
// folder, however the names above it move meanwhile. The look before
// writing the copy is repeated where the copy goes in place, by exchanging
// the two names in one step and looking at what came out: a FIFO, a device
// or such a link put at the name meanwhile is put back, never removed
// (whatever another process moving things there makes come out instead goes
// back in its turn), and what came out is never left under the temporary
// name. A file system that cannot exchange names gets a look and a rename:
// where the look found nothing, one that refuses whatever appears
// meanwhile (RENAME_NOREPLACE); over a file it found, a plain rename, which
// never replaces a folder with a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/name_destination.h"
#include "platform/name_folder.h"
#include "util/error.h"

namespace morvid {

// The refusal of what stands at a name: InvalidPath "{role} path '{path}'
// is a folder, not a regular file to replace" (a device, a symbolic link to
// a folder, ...).
DbError unreplaceable(const std::string& path, std::string_view role, const NameDestination& there);

// Refuses, as unreplaceable() says, what may not be replaced at the name;
// fails with the Io error of looking at it.
Status refuse_unreplaceable(const NameFolder& at, std::string_view role);

// Moves the file `temp` of the name's folder to the name in one step, when
// what stands there may be replaced; otherwise leaves both in place and
// returns what stands there. Fails with the Io error of the rename or of
// the look, or naming the name when another process keeps changing it;
// what came out of it and could not be put back is then named where it
// stands, never left under `temp`.
Result<std::optional<NameDestination>> replace_if_replaceable(const NameFolder& at, const std::string& temp);

// The same, refusing as unreplaceable() says.
Status rename_over_replaceable(const NameFolder& at, const std::string& temp, std::string_view role);

// Moves `temp` to the name in one step only while nothing stands there: a
// regular file or a link there gives the Io error EEXIST, anything else
// refuse_unreplaceable's refusal, and `temp` is left in place. A name
// emptied again by the time it is looked at is tried again.
Status rename_without_replacing(const NameFolder& at, const std::string& temp, std::string_view role);

}  // namespace morvid
