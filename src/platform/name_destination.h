// Where a name leads, found the way the system follows it when the name is
// opened: its folder is opened (the system resolving every link, "." and
// ".." in it), and a symbolic link at its last part is followed to the end
// of its chain, each link's text read from the folder that holds it. The
// text of the name is never judged: "/dev/./stdout", "//dev/stdout",
// "stdout" in the folder /dev and "/proc/self/fd//1" all lead to descriptor 1.
//
// The folder of this process's own descriptors (/proc/self/fd, which
// /dev/fd and /proc/<pid>/fd of this process are, and /proc/<pid>/task/<tid>/fd
// of any of its threads that shares the caller's descriptors; known by its
// identity, not its name) holds no files: a name in it is the descriptor of
// that number, which belongs to whoever opened it. Any other link of /proc (a
// descriptor of another process, a working folder) leads where the system
// says, not where its text does ("pipe:[45539]", "/log (deleted)"), so it is
// never followed by its text either.
//
// Every writer asks before it creates, replaces or opens a name, and then
// acts through the open folder the answer holds (name_folder.h), not
// through the name's text, which may lead elsewhere by then.
#pragma once

#include <cstdint>
#include <string>

#include "platform/name_folder.h"
#include "util/error.h"

namespace morvid {

enum class Destination : uint8_t {
  Nothing,      // nothing stands there yet (also at the end of a broken link)
  RegularFile,
  Folder,
  Device,       // a character or block device
  Fifo,
  Socket,
  Descriptor,   // one of this process's descriptors
  ProcessLink,  // any other link of /proc
};

// How a descriptor of this process is open.
enum class DescriptorAccess : uint8_t { Closed, ReadOnly, WriteOnly, ReadWrite, PathOnly };

struct NameDestination {
  Destination leads = Destination::Nothing;
  // Where a file is created or replaced, or a stream opened: the end of the
  // chain of links, spelled from the name given (a link's relative text
  // joined to its folder). For a Descriptor and a ProcessLink, the name given.
  std::string path;
  bool is_link = false;  // the name's last part is itself a symbolic link
  // Descriptor: its number and how it is open.
  int descriptor = -1;
  DescriptorAccess access = DescriptorAccess::Closed;
  // Descriptor and ProcessLink: what the system reaches through it.
  Destination behind = Destination::Nothing;
  // The open folder the chain of links ends in, and the last part there:
  // where `path` is. None for a Descriptor, a ProcessLink, a name ending in
  // '/', and a folder that is missing.
  NameFolder end;
};

// A missing folder leads to Nothing. Fails with the Io error of opening a
// folder on the way or examining the name (ENOTDIR where a part is a file),
// and ELOOP past 40 links. A link that another process keeps replacing
// while it is read fails naming it.
Result<NameDestination> where_name_leads(const std::string& path);
// The same for the last part of a folder already open: the chain of links
// begins there, so the answer is about that folder, wherever its name
// leads by now.
Result<NameDestination> where_name_leads(const NameFolder& at);

// Whether a file put in place by a rename may replace what stands at the
// name: nothing, a regular file, or a link to either (the link is replaced,
// never followed).
bool replaceable(const NameDestination& d);

// The name through which this process reaches its descriptor `fd` anew.
std::string own_descriptor_name(int fd);

// The destination in words: "a folder", "descriptor 1 of this program", "a
// symbolic link to a device", ...
std::string describe(const NameDestination& d);

}  // namespace morvid
