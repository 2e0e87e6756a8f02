// What a copy renamed over a name may replace there: nothing, a regular
// file, or a symbolic link that leads to either (the link itself, never what
// it leads to), as name_destination.h finds them. Anything else is refused:
// a rename would take a device node, a FIFO or a socket away from those who
// use it, a folder is no file to replace (removing it would destroy what it
// holds), and a link to a folder, a device or a descriptor (/dev/fd,
// /dev/stdout on a writable /dev) is how others reach those.
//
// The look before writing the copy is repeated where the copy goes in place,
// by exchanging the two names in one step and looking at what came out: a
// FIFO, a device or such a link put at the name meanwhile is put back, never
// removed. A file system that cannot exchange names gets a look and a plain
// rename, and a rename never replaces a folder with a file.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace morvid {

// Refuses, with InvalidPath "{role} path '{path}' is a folder, not a regular
// file to replace" (a device, a symbolic link to a folder, ...), what may not
// be replaced; fails with the Io error of looking at the name.
Status refuse_unreplaceable(const std::string& path, std::string_view role);

// Moves the file `from` (a temporary name of the caller's) to `to` in one
// step, replacing only what refuse_unreplaceable lets through there, with
// its refusal otherwise; `from` is then left in place for the caller.
Status rename_over_replaceable(const std::string& from, const std::string& to, std::string_view role);

// Moves the file `from` to `to` in one step only while nothing stands at
// `to`: a regular file or a link there gives the Io error EEXIST, anything
// else refuse_unreplaceable's refusal, and `from` is left in place.
Status rename_without_replacing(const std::string& from, const std::string& to, std::string_view role);

}  // namespace morvid
