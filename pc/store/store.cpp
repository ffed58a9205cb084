/*
 * Turns a text file of group and name=value lines into a Contents and back. read slurps the whole
 * file and hands it to parse, which fills the maps line by line. write checks each entry against
 * the validators before touching the disk, then builds a temporary file and renames it over the
 * target, so a failure up to the rename leaves the old file in place.
 */
#include "store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "ju-io.h"

namespace ju_store {

namespace {

// A leading '#' or '[' would make parse take the line for a comment or a group, and an '=' would
// move the split point.
bool valid_name(const std::string &n) {
  return !n.empty() && n[0] != '#' && n[0] != '[' && n.find('=') == std::string::npos &&
         n.find('\n') == std::string::npos;
}

bool valid_group(const std::string &g) { return !g.empty() && g.find('\n') == std::string::npos; }

// The lines of text into *out; false (EINVAL) at a line of neither form.
bool parse(const std::string &content, Contents *out) {
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) {
      end = content.size();
    }
    const std::string line = content.substr(pos, end - pos);
    // Without a final newline this lands past the size, which ends the loop.
    pos = end + 1;
    if (line.empty() || line[0] == '#') {
      continue;
    }
    if (line[0] == '[') {
      // Three characters is the shortest group: "[a]" gives "a", while "[]" is refused.
      if (line.size() < 3 || line.back() != ']') {
        return false;
      }
      out->groups.insert(line.substr(1, line.size() - 2));
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) {
      return false;
    }
    // Only the first '=' splits, so "a=b=c" stores "b=c" under "a"; a repeated name keeps its last
    // value.
    out->params[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return true;
}

}  // namespace

int read(const char *path, Contents *out) {
  *out = Contents{};
  FILE *f = fopen(path, "re");
  if (f == nullptr) {
    return -1;
  }
  std::string content;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    content.append(buf, n);
  }
  const int read_error = ferror(f);
  (void)fclose(f);
  if (read_error != 0) {
    errno = EIO;
    return -1;
  }
  if (!parse(content, out)) {
    *out = Contents{};
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int write(const char *path, const Contents &contents) {
  std::string data;
  for (const std::string &g : contents.groups) {
    if (!valid_group(g)) {
      errno = EINVAL;
      return -1;
    }
    data += "[" + g + "]\n";
  }
  for (const auto &kv : contents.params) {
    if (!valid_name(kv.first) || kv.second.find('\n') != std::string::npos) {
      errno = EINVAL;
      return -1;
    }
    data += kv.first + "=" + kv.second + "\n";
  }
  const std::string tmpl = std::string(path) + ".XXXXXX";
  std::vector<char> tmp(tmpl.begin(), tmpl.end());
  tmp.push_back('\0');
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  struct stat st {};
  // mkostemp creates the file with mode 0600, so the mode must be set explicitly.
  const mode_t mode = (stat(path, &st) == 0) ? (st.st_mode & 07777) : 0644;
  if (fchmod(fd, mode) != 0 || ju_io::write_all(fd, data.data(), data.size()) != 0 ||
      fsync(fd) != 0) {
    // close and unlink may overwrite errno, so it is saved for the caller.
    const int e = errno;
    close(fd);
    unlink(tmp.data());
    errno = e;
    return -1;
  }
  if (close(fd) != 0 || rename(tmp.data(), path) != 0) {
    const int e = errno;
    unlink(tmp.data());
    errno = e;
    return -1;
  }
  std::string dir(path);
  const size_t slash = dir.rfind('/');
  // "/a/s" gives "/a", "/s" gives "/", and "s" gives ".".
  dir = (slash == std::string::npos) ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename has already happened, so a failed directory sync is not reported.
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

}  // namespace ju_store
