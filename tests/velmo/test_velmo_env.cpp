// VELMO_STORE: the stand-in loads the named file at its first use. Each case
// runs in its own process (see CMakeLists.txt), and prepares the file before
// its first call of the stand-in.

#include "velmo.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string store_path() {
  const char *p = getenv("VELMO_STORE");
  return p ? p : "";
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(EnvStore, LoadsFileAtFirstUse) {
  const std::string path = store_path();
  ASSERT_FALSE(path.empty()) << "run through ctest, which sets VELMO_STORE";
  {
    std::ofstream out(path, std::ios::trunc);
    out << "[root.PortManager]\nroot.A=from file\n";
  }
  VelmoOptions o;
  velmo_options_reset(&o);  // first use: loads the file
  int err = 0;
  char *got = velmo_param_get("root.A", &o, &err);
  EXPECT_STREQ(got, "from file");
  free(got);
  VelmoGroup *g = velmo_group_open("root.PortManager", &o, &err);
  velmo_group_read(g, &o, &err);
  velmo_group_close(g);
  EXPECT_EQ(err, 0);

  velmo_param_set("root.A", "changed", &o, &err);
  velmo_commit(&o, &err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(read_file(path), "[root.PortManager]\nroot.A=changed\n");
  unlink(path.c_str());
}

TEST(EnvStore, MissingFileIsCreatedAtFirstCommit) {
  const std::string path = store_path();
  ASSERT_FALSE(path.empty()) << "run through ctest, which sets VELMO_STORE";
  unlink(path.c_str());
  VelmoOptions o;
  velmo_options_reset(&o);
  int err = 0;
  EXPECT_EQ(velmo_param_get("root.A", &o, &err), nullptr);
  velmo_param_set("root.A", "1", &o, &err);
  EXPECT_NE(access(path.c_str(), F_OK), 0);  // nothing written before a commit
  velmo_commit(&o, &err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(read_file(path), "root.A=1\n");
  unlink(path.c_str());
}

}  // namespace
