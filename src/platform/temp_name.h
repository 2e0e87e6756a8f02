// Names of the temporary files a whole-file write builds beside its target
// before renaming them over it: "<target's name>.morvid-tmp.<pid>.<n>".
// The target's name is cut where the whole would pass the file-name limit,
// so every target a directory can hold has one. A process killed mid-write
// leaves its file behind; the next write to the same target removes those
// whose process is gone.
#pragma once

#include <string>

namespace morvid {

// A fresh temporary name for a file beside the one named `name` (a last
// part, no folder), unique to this process and call.
std::string temp_name_for(const std::string& name);

// A fresh name beside the one named `name` for what a replacement took out
// of it and could not put back: "<name>.morvid-out.<pid>.<n>", never a
// temporary name, so never swept.
std::string aside_name_for(const std::string& name);

// Removes the temporary files of the file named `name` in the open folder
// `folder` whose writing process no longer exists: only names of the form
// above whose process id is one the system can give, and only regular files
// of this user. Files of live processes (this one included) stay; failures
// are ignored, since a leftover only costs space.
void sweep_stale_temps(int folder, const std::string& name);

}  // namespace morvid
