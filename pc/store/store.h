// The stand-in parameter service's store file: "[group]" lines, then
// "name=value" lines; lines that start with '#' and empty lines are passed
// over. The one reader and the one writer of it, for the stand-in, the
// simulated device and juserial-sim's port manager.
#pragma once

#include <map>
#include <set>
#include <string>

// Hidden in the stand-in, which exports its own functions only.
#pragma GCC visibility push(hidden)

namespace ju_store {

struct Contents {
  std::map<std::string, std::string> params;
  std::set<std::string> groups;
};

// Reads the file at path into *out (which it replaces). -1 with errno set
// when it cannot be read (ENOENT when it does not exist, EIO on a read
// error) or holds a line of neither form (EINVAL); *out is then empty.
int read(const char *path, Contents *out);

// Writes contents to path atomically: a temporary file in the same
// directory, fsync, rename, fsync of the directory. The file keeps the mode
// of the one it replaces (else 0644). Refuses (-1, EINVAL) a group or name
// or value that the line format cannot hold, rather than writing a damaged
// file; -1 with errno for any other failure.
int write(const char *path, const Contents &contents);

}  // namespace ju_store

#pragma GCC visibility pop
