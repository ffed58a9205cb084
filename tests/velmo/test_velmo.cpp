// Tests of the parameter-service stand-in: the client calls, scripted faults,
// the call log, commits, released-text accounting and the file-backed store.

#include "velmo.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The library declares the record in its own header; both must agree on
// this layout: 52 bytes, the second word at offset 4.
static_assert(sizeof(VelmoOptions) == 52, "options record is thirteen 32-bit words");
static_assert(offsetof(VelmoOptions, word[1]) == 4, "second word at byte 4");

namespace {

class Velmo : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: velmo_options_reset is itself a logged client call, so the log is cleared
    // last. Otherwise entry 0 would be this reset and tests that index the log would be off by
    // one.
    velmo_sim_reset();
    velmo_options_reset(&opt_);
    velmo_sim_clear_log();
  }
  // The reset also detaches a loaded file, so a path in a test's removed directory is not carried
  // into the next test.
  void TearDown() override { velmo_sim_reset(); }

  VelmoOptions opt_{};
};

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file exists.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream closes when the function returns, so the text is flushed before the caller hands the
// path to velmo_sim_load.
void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// A private directory per test, removed with its files at the end.
class TempDir {
 public:
  TempDir() {
    const char *base = getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to /tmp.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velmo-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated buffer rather
    // than the string's own constant text.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const char *d = mkdtemp(buf.data());
    path_ = d ? d : "";
  }
  // The clean-up is one level deep: unlink does not remove directories, and rmdir fails while
  // anything is left. A test that makes a subdirectory must empty and remove it before this runs.
  ~TempDir() {
    for (const std::string &f : files()) unlink((path_ + "/" + f).c_str());
    rmdir(path_.c_str());
  }
  std::string file(const char *name) const { return path_ + "/" + name; }
  // readdir64: a 32-bit program's readdir() fails with EOVERFLOW when the
  // file system hands out 64-bit directory cookies (ext4 does under qemu-user,
  // whose host kernel sees a 64-bit process); a failed listing is a failure,
  // never an empty directory.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    DIR *d = opendir(path_.c_str());
    if (!d) {
      ADD_FAILURE() << "opendir " << path_ << ": " << strerror(errno);
      return out;
    }
    // readdir64 returns NULL both at the end of the listing and on an error. Only errno tells them
    // apart, so it must be zero before the loop starts.
    errno = 0;
    while (dirent64 *e = readdir64(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    // Checked before closedir, which may overwrite errno.
    if (errno != 0) ADD_FAILURE() << "readdir " << path_ << ": " << strerror(errno);
    closedir(d);
    return out;
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

TEST_F(Velmo, GetReturnsOwnCopyFreedByFreeOrGFree) {
  velmo_sim_put("root.A", "alpha");
  int err = 0;
  char *a = velmo_param_get("root.A", &opt_, &err);
  char *b = velmo_param_get("root.A", &opt_, &err);
  // ASSERT rather than EXPECT, because the code below writes through a and would crash on a null
  // pointer.
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_STREQ(a, "alpha");
  EXPECT_NE(a, b);
  EXPECT_NE(a, velmo_sim_value("root.A"));  // not the stand-in's own storage
  a[0] = 'X';                               // the copy is the caller's
  EXPECT_STREQ(velmo_sim_value("root.A"), "alpha");
  // One copy goes to free and the other to g_free, so the text has to come from an allocation that
  // both accept.
  free(a);
  g_free(b);
}

TEST_F(Velmo, GetAbsentOrNullNameGivesNullAndLeavesFlag) {
  int err = 0;
  EXPECT_EQ(velmo_param_get("root.Missing", &opt_, &err), nullptr);
  EXPECT_EQ(err, 0);
  // Unlike velmo_param_set, a null name is not an error for a get: it looks the same to the caller
  // as an absent parameter, a null result with the flag untouched.
  EXPECT_EQ(velmo_param_get(nullptr, &opt_, &err), nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(velmo_sim_texts_handed_out(), 0u);
}

TEST_F(Velmo, SetStoresCopyAndReplaces) {
  int err = 0;
  char value[] = "one";
  velmo_param_set("root.B", value, &opt_, &err);
  EXPECT_EQ(err, 0);
  // Changing the caller's buffer after the call would show up in the store if only the pointer had
  // been kept.
  value[0] = 'X';
  EXPECT_STREQ(velmo_sim_value("root.B"), "one");
  velmo_param_set("root.B", "two", &opt_, &err);
  char *got = velmo_param_get("root.B", &opt_, &err);
  EXPECT_STREQ(got, "two");
  free(got);
  EXPECT_EQ(err, 0);
}

TEST_F(Velmo, SuccessLeavesFlagAsCallerSetIt) {
  // Success never writes the flag; only failure does (to 1).
  velmo_sim_put("root.A", "a");
  velmo_sim_add_group("root.G");
  // 7 is neither the 1 of a failure nor a cleared 0, so a stray write of either value by one of
  // the calls below would be seen at the end.
  int err = 7;
  free(velmo_param_get("root.A", &opt_, &err));
  velmo_param_set("root.A", "b", &opt_, &err);
  VelmoGroup *g = velmo_group_open("root.G", &opt_, &err);
  velmo_group_read(g, &opt_, &err);
  velmo_group_close(g);
  velmo_commit(&opt_, &err);
  EXPECT_EQ(err, 7);
}

TEST_F(Velmo, BadArgumentsSetFlag) {
  int err = 0;
  velmo_param_set(nullptr, "v", &opt_, &err);
  EXPECT_EQ(err, 1);
  // Success never clears the flag, so it has to go back to 0 before each call or an earlier
  // failure would hide a missing one.
  err = 0;
  velmo_param_set("root.A", nullptr, &opt_, &err);
  EXPECT_EQ(err, 1);
  // The refused set stored nothing, so the name does not exist at all.
  EXPECT_EQ(velmo_sim_value("root.A"), nullptr);
  err = 0;
  // Null options are refused as well, even with a valid name and value.
  velmo_param_set("root.A", "v", nullptr, &err);
  EXPECT_EQ(err, 1);
  err = 0;
  velmo_commit(nullptr, &err);
  EXPECT_EQ(err, 1);
  EXPECT_EQ(velmo_sim_commit_count(), 0u);
  // No flag location: nothing to report through, but no crash either.
  velmo_param_set(nullptr, nullptr, &opt_, nullptr);
}

TEST_F(Velmo, OptionsResetZeroesRecord) {
  VelmoOptions o;
  // Every byte starts non-zero, so a word that the reset skipped would read 0xA5A5A5A5 instead of
  // 0.
  memset(&o, 0xA5, sizeof o);
  velmo_options_reset(&o);
  for (uint32_t w : o.word) EXPECT_EQ(w, 0u);
  velmo_options_reset(nullptr);
}

TEST_F(Velmo, GroupOpenReadClose) {
  velmo_sim_add_group("root.PortManager");
  int err = 0;
  VelmoGroup *g = velmo_group_open("root.PortManager", &opt_, &err);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(err, 0);
  velmo_group_read(g, &opt_, &err);
  EXPECT_EQ(err, 0);
  // The count follows contexts, not groups in the store: open raises it and close lowers it.
  EXPECT_EQ(velmo_sim_groups_open(), 1u);
  velmo_group_close(g);
  EXPECT_EQ(velmo_sim_groups_open(), 0u);
}

TEST_F(Velmo, MissingGroupFlagsOpenAndCloseStillReleases) {
  int err = 0;
  VelmoGroup *g = velmo_group_open("root.PortManager", &opt_, &err);
  EXPECT_EQ(err, 1);
  // A context comes back all the same: a caller must close it.
  EXPECT_NE(g, nullptr);
  EXPECT_EQ(velmo_sim_groups_open(), 1u);
  err = 0;
  // The context from the failed open is usable enough to be read, but the read reports the missing
  // group again.
  velmo_group_read(g, &opt_, &err);
  EXPECT_EQ(err, 1);
  velmo_group_close(g);
  velmo_group_close(nullptr);
  EXPECT_EQ(velmo_sim_groups_open(), 0u);
}

TEST_F(Velmo, ReadFailsWhenGroupRemovedAfterOpenOrContextClosed) {
  velmo_sim_add_group("root.G");
  int err = 0;
  VelmoGroup *g = velmo_group_open("root.G", &opt_, &err);
  ASSERT_EQ(err, 0);
  // The group is looked up again at read time, so a successful open does not guarantee a
  // successful read.
  velmo_sim_remove_group("root.G");
  velmo_group_read(g, &opt_, &err);
  EXPECT_EQ(err, 1);
  velmo_group_close(g);

  velmo_sim_add_group("root.G");
  err = 0;
  g = velmo_group_open("root.G", &opt_, &err);
  velmo_group_close(g);
  velmo_group_close(g);  // a second close is ignored, not a double free
  // The second close must leave the count at 0 too; a further decrement would show as a mismatch.
  EXPECT_EQ(velmo_sim_groups_open(), 0u);
}

// Live and committed values are kept apart. After set 1, commit, set 2, the committed value is
// still 1 while the live one is 2, and root.B has no committed value until the second commit.
TEST_F(Velmo, CommitSnapshotsStoreAndRecordsSecondWord) {
  int err = 0;
  velmo_param_set("root.A", "1", &opt_, &err);
  opt_.word[1] = 10;
  velmo_commit(&opt_, &err);
  EXPECT_EQ(err, 0);
  velmo_param_set("root.A", "2", &opt_, &err);
  velmo_param_set("root.B", "new", &opt_, &err);
  EXPECT_EQ(velmo_sim_commit_count(), 1u);
  EXPECT_STREQ(velmo_sim_committed_value("root.A"), "1");
  EXPECT_EQ(velmo_sim_committed_value("root.B"), nullptr);
  EXPECT_STREQ(velmo_sim_value("root.A"), "2");

  opt_.word[1] = 3;
  velmo_commit(&opt_, &err);
  EXPECT_EQ(velmo_sim_commit_count(), 2u);
  EXPECT_STREQ(velmo_sim_committed_value("root.A"), "2");
  EXPECT_STREQ(velmo_sim_committed_value("root.B"), "new");

  // Each entry keeps the word as it was at the time of its call. opt_ is changed from 10 to 3
  // between the commits, so a log that kept a pointer to the options would not give 10 for the
  // first.
  std::vector<uint32_t> words;
  for (size_t i = 0; i < velmo_sim_log_size(); i++)
    if (velmo_sim_log_entry(i)->op == VELMO_OP_COMMIT)
      words.push_back(velmo_sim_log_entry(i)->options_word1);
  EXPECT_EQ(words, (std::vector<uint32_t>{10, 3}));
}

TEST_F(Velmo, LogRecordsEveryCallWithCopies) {
  velmo_sim_put("root.A", "alpha");
  velmo_sim_add_group("root.G");
  int err = 0;
  {
    char name[] = "root.A";
    char *got = velmo_param_get(name, &opt_, &err);
    name[0] = 'X';  // the log keeps its own copy
    free(got);
  }
  velmo_param_get("root.None", &opt_, &err);
  velmo_param_set(nullptr, "v", &opt_, &err);  // failed calls are logged too
  // The refused set above left the flag at 1 and later successes would not clear it, while the
  // remaining rows expect error_after to be 0.
  err = 0;
  velmo_param_set("root.A", "beta", &opt_, &err);
  VelmoGroup *g = velmo_group_open("root.G", &opt_, &err);
  velmo_group_read(g, &opt_, &err);
  velmo_group_close(g);
  // The reset comes before word[1] is set, since it would zero the 10 that the commit entry is
  // checked for.
  velmo_options_reset(&opt_);
  opt_.word[1] = 10;
  velmo_commit(&opt_, &err);

  struct Want {
    VelmoOp op;
    const char *name;
    const char *value;
    int error_after;
  };
  // Rows stand in call order. A get logs the text it returned and a set the text it was given. A
  // close logs the group's name although it receives only the context, and calls without a flag
  // argument log 0.
  const Want want[] = {
      {VELMO_OP_PARAM_GET, "root.A", "alpha", 0},   {VELMO_OP_PARAM_GET, "root.None", nullptr, 0},
      {VELMO_OP_PARAM_SET, nullptr, "v", 1},        {VELMO_OP_PARAM_SET, "root.A", "beta", 0},
      {VELMO_OP_GROUP_OPEN, "root.G", nullptr, 0},  {VELMO_OP_GROUP_READ, "root.G", nullptr, 0},
      {VELMO_OP_GROUP_CLOSE, "root.G", nullptr, 0}, {VELMO_OP_OPTIONS_RESET, nullptr, nullptr, 0},
      {VELMO_OP_COMMIT, nullptr, nullptr, 0},
  };
  // Rows are matched to entries by index, so a missing or extra call ends the test here instead of
  // making every later row fail.
  ASSERT_EQ(velmo_sim_log_size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    SCOPED_TRACE(i);
    const VelmoCall *c = velmo_sim_log_entry(i);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->op, want[i].op);
    if (want[i].name) {
      EXPECT_STREQ(c->name, want[i].name);
    } else {
      EXPECT_EQ(c->name, nullptr);
    }
    if (want[i].value) {
      EXPECT_STREQ(c->value, want[i].value);
    } else {
      EXPECT_EQ(c->value, nullptr);
    }
    EXPECT_EQ(c->error_after, want[i].error_after);
  }
  // Index 8 is the last of the nine rows, the commit; the next line shows that one past the end
  // gives a null pointer rather than an error.
  EXPECT_EQ(velmo_sim_log_entry(8)->options_word1, 10u);
  EXPECT_EQ(velmo_sim_log_entry(std::size(want)), nullptr);
  // The get that found nothing and the set that was refused are counted like the successful ones.
  EXPECT_EQ(velmo_sim_call_count(VELMO_OP_PARAM_GET), 2u);
  EXPECT_EQ(velmo_sim_call_count(VELMO_OP_PARAM_SET), 2u);
  EXPECT_EQ(velmo_sim_call_count(VELMO_OP_ANY), std::size(want));

  velmo_sim_clear_log();
  EXPECT_EQ(velmo_sim_log_size(), 0u);
  EXPECT_EQ(velmo_sim_call_count(VELMO_OP_ANY), 0u);
  EXPECT_EQ(velmo_sim_commit_count(), 1u);  // commits are not part of the log
}

// ---- faults --------------------------------------------------------------

struct FaultCase {
  VelmoOp op;
  VelmoFault fault;
  int flag;     // flag after the call
  bool result;  // get: text returned; open: context returned; reset: zeroed
  bool effect;  // set: stored; commit: committed
  const char *name;
};

// GoogleTest finds this overload by the argument's type and prints the case name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

// The result becomes part of the test's name, so the names in the table must be unique and made of
// characters GoogleTest accepts there, such as letters and digits.
std::string fault_case_name(const ::testing::TestParamInfo<FaultCase> &i) { return i.param.name; }

class VelmoFaults : public Velmo, public ::testing::WithParamInterface<FaultCase> {};

// Each table row arms one fault and makes the same call twice. Round 0 must match the row; round 1
// must behave as if nothing had been armed, which proves that a fault is used up when it fires.
TEST_P(VelmoFaults, FirstCallFailsAsArmedAndSecondIsNormal) {
  const FaultCase &c = GetParam();
  velmo_sim_put("root.A", "old");
  velmo_sim_add_group("root.G");
  VelmoGroup *pre = nullptr;
  // Only the read cases need a context beforehand. In the other cases pre stays null, which the
  // close at the end accepts.
  if (c.op == VELMO_OP_GROUP_READ) {
    int e = 0;
    pre = velmo_group_open("root.G", &opt_, &e);
    ASSERT_EQ(e, 0);
  }
  velmo_sim_fault(c.op, 1, c.fault);

  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    // The fault fires on the first call only.
    const int want_flag = round == 0 ? c.flag : 0;
    const bool want_result = round == 0 ? c.result : true;
    const bool want_effect = round == 0 ? c.effect : true;
    const unsigned commits_before = velmo_sim_commit_count();
    int err = 0;
    switch (c.op) {
      case VELMO_OP_OPTIONS_RESET: {
        VelmoOptions o;
        memset(&o, 0x5A, sizeof o);
        velmo_options_reset(&o);
        // The first and the last of the thirteen words stand for the whole record: both are zero
        // after a real reset and keep the 0x5A pattern when the fault suppresses it. Reset has no
        // flag argument, so err stays 0 in these cases.
        EXPECT_EQ(o.word[0] == 0 && o.word[12] == 0, want_result);
        break;
      }
      case VELMO_OP_PARAM_GET: {
        char *got = velmo_param_get("root.A", &opt_, &err);
        EXPECT_EQ(got != nullptr, want_result);
        // When a fault returns text and also raises the flag, the text must still be the stored
        // one.
        if (got) {
          EXPECT_STREQ(got, "old");
        }
        free(got);
        break;
      }
      case VELMO_OP_PARAM_SET: {
        // The text differs per round, new0 then new1, so a value left from round 0 cannot pass for
        // a successful store in round 1.
        std::string v = "new" + std::to_string(round);
        velmo_param_set("root.A", v.c_str(), &opt_, &err);
        // This compares contents, since one side is a std::string. root.A was given the value old
        // above, so the pointer is not null here.
        EXPECT_EQ(velmo_sim_value("root.A") == v, want_effect);
        break;
      }
      case VELMO_OP_GROUP_OPEN: {
        VelmoGroup *g = velmo_group_open("root.G", &opt_, &err);
        EXPECT_EQ(g != nullptr, want_result);
        // Runs for a null context too, when the fault made the open return none.
        velmo_group_close(g);
        break;
      }
      case VELMO_OP_GROUP_READ:
        velmo_group_read(pre, &opt_, &err);
        break;
      case VELMO_OP_COMMIT:
        velmo_commit(&opt_, &err);
        // Compared with the count taken at the start of the round, because round 0 may or may not
        // commit: CommitValueFlag goes 0, 1, 2 while CommitFlag goes 0, 0, 1.
        EXPECT_EQ(velmo_sim_commit_count() == commits_before + 1, want_effect);
        break;
      default:
        FAIL();
    }
    EXPECT_EQ(err, want_flag);
  }
  velmo_group_close(pre);
  EXPECT_EQ(velmo_sim_groups_open(), 0u);
}

// Six operations with three faults each. FLAG raises the flag and withholds the work, NO_VALUE
// withholds it silently, and VALUE_FLAG does the work but raises the flag as well. A result or
// effect column that does not apply to an operation is true and is not checked. For a group read
// NO_VALUE therefore looks like success to the caller.
const FaultCase kFaultCases[] = {
    {VELMO_OP_OPTIONS_RESET, VELMO_FAULT_FLAG, 0, false, true, "ResetFlag"},
    {VELMO_OP_OPTIONS_RESET, VELMO_FAULT_NO_VALUE, 0, false, true, "ResetNoValue"},
    {VELMO_OP_OPTIONS_RESET, VELMO_FAULT_VALUE_FLAG, 0, true, true, "ResetValueFlag"},
    {VELMO_OP_PARAM_GET, VELMO_FAULT_FLAG, 1, false, true, "GetFlag"},
    {VELMO_OP_PARAM_GET, VELMO_FAULT_NO_VALUE, 0, false, true, "GetNoValue"},
    {VELMO_OP_PARAM_GET, VELMO_FAULT_VALUE_FLAG, 1, true, true, "GetValueFlag"},
    {VELMO_OP_PARAM_SET, VELMO_FAULT_FLAG, 1, true, false, "SetFlag"},
    {VELMO_OP_PARAM_SET, VELMO_FAULT_NO_VALUE, 0, true, false, "SetNoValue"},
    {VELMO_OP_PARAM_SET, VELMO_FAULT_VALUE_FLAG, 1, true, true, "SetValueFlag"},
    {VELMO_OP_GROUP_OPEN, VELMO_FAULT_FLAG, 1, false, true, "OpenFlag"},
    {VELMO_OP_GROUP_OPEN, VELMO_FAULT_NO_VALUE, 0, false, true, "OpenNoValue"},
    {VELMO_OP_GROUP_OPEN, VELMO_FAULT_VALUE_FLAG, 1, true, true, "OpenValueFlag"},
    {VELMO_OP_GROUP_READ, VELMO_FAULT_FLAG, 1, true, true, "ReadFlag"},
    {VELMO_OP_GROUP_READ, VELMO_FAULT_NO_VALUE, 0, true, true, "ReadNoValue"},
    {VELMO_OP_GROUP_READ, VELMO_FAULT_VALUE_FLAG, 1, true, true, "ReadValueFlag"},
    {VELMO_OP_COMMIT, VELMO_FAULT_FLAG, 1, true, false, "CommitFlag"},
    {VELMO_OP_COMMIT, VELMO_FAULT_NO_VALUE, 0, true, false, "CommitNoValue"},
    {VELMO_OP_COMMIT, VELMO_FAULT_VALUE_FLAG, 1, true, true, "CommitValueFlag"},
};
// The names are built as in Modes/VelmoFaults.FirstCallFailsAsArmedAndSecondIsNormal/GetFlag,
// which is the form to use in a test filter.
INSTANTIATE_TEST_SUITE_P(Modes, VelmoFaults, ::testing::ValuesIn(kFaultCases), fault_case_name);

TEST_F(Velmo, ValueFlagOnAbsentParameterGivesEmptyText) {
  // Without a fault this get would return null. With this one the caller gets an allocated empty
  // text and a raised flag, and still has to free it.
  velmo_sim_fault(VELMO_OP_PARAM_GET, 1, VELMO_FAULT_VALUE_FLAG);
  int err = 0;
  char *got = velmo_param_get("root.None", &opt_, &err);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got, "");
  EXPECT_EQ(err, 1);
  free(got);
}

TEST_F(Velmo, FaultCountsOnlyItsOperationFromArming) {
  velmo_sim_put("root.A", "a");
  int err = 0;
  free(velmo_param_get("root.A", &opt_, &err));  // before arming: not counted
  // The 3 counts gets from this point on. Loop passes 0 and 1 are the first and second, pass 2 is
  // the third and fails, and passes 3 and 4 are normal again.
  velmo_sim_fault(VELMO_OP_PARAM_GET, 3, VELMO_FAULT_FLAG);
  std::vector<int> flags;
  for (int i = 0; i < 5; i++) {
    velmo_param_set("root.A", "a", &opt_, &err);  // other operation: not counted
    // Cleared after the set, so that the recorded flag comes from the get alone.
    err = 0;
    char *got = velmo_param_get("root.A", &opt_, &err);
    flags.push_back(err);
    free(got);
  }
  EXPECT_EQ(flags, (std::vector<int>{0, 0, 1, 0, 0}));
}

TEST_F(Velmo, AnyCountsEveryClientCall) {
  velmo_sim_add_group("root.G");
  // The count runs across operations and includes calls that have no flag argument, such as the
  // reset and the close. The commit is therefore the fourth call and takes the fault.
  velmo_sim_fault(VELMO_OP_ANY, 4, VELMO_FAULT_FLAG);
  int err = 0;
  velmo_options_reset(&opt_);                               // 1
  VelmoGroup *g = velmo_group_open("root.G", &opt_, &err);  // 2
  velmo_group_close(g);                                     // 3
  EXPECT_EQ(err, 0);
  velmo_commit(&opt_, &err);  // 4
  EXPECT_EQ(err, 1);
  EXPECT_EQ(velmo_sim_commit_count(), 0u);
  err = 0;
  velmo_commit(&opt_, &err);
  EXPECT_EQ(err, 0);
}

// Faults armed for the same operation wait side by side, each counting from its own arming. Call 1
// fails with the flag, call 2 stores, call 3 stores nothing but leaves the flag at 0, and call 4
// stores. The two result lists must be read together, because the flags alone do not show the
// third call's loss.
TEST_F(Velmo, SeveralFaultsAndClear) {
  velmo_sim_fault(VELMO_OP_PARAM_SET, 1, VELMO_FAULT_FLAG);
  velmo_sim_fault(VELMO_OP_PARAM_SET, 3, VELMO_FAULT_NO_VALUE);
  velmo_sim_fault(VELMO_OP_PARAM_SET, 0, VELMO_FAULT_FLAG);  // arms nothing
  velmo_sim_fault(VELMO_OP_PARAM_SET, 2, VELMO_FAULT_NONE);  // arms nothing
  std::vector<int> flags;
  std::vector<bool> stored;
  for (int i = 0; i < 4; i++) {
    int err = 0;
    std::string v = std::to_string(i);
    velmo_param_set("root.A", v.c_str(), &opt_, &err);
    flags.push_back(err);
    // The null test comes first: root.A does not exist after the failed first set, and comparing a
    // null pointer with a std::string is undefined.
    stored.push_back(velmo_sim_value("root.A") && velmo_sim_value("root.A") == v);
  }
  EXPECT_EQ(flags, (std::vector<int>{1, 0, 0, 0}));
  EXPECT_EQ(stored, (std::vector<bool>{false, true, false, true}));

  velmo_sim_fault(VELMO_OP_PARAM_SET, 1, VELMO_FAULT_FLAG);
  velmo_sim_clear_faults();
  int err = 0;
  velmo_param_set("root.A", "x", &opt_, &err);
  EXPECT_EQ(err, 0);
}

// ---- released texts --------------------------------------------------------

TEST_F(Velmo, TextsOutstandingCountsUnnotedTexts) {
  // The accounting goes by velmo_sim_note_free, not by free: the outstanding count drops at the
  // note, while t1 is still allocated. The handed-out count is a running total and does not drop.
  velmo_sim_put("root.A", "a");
  int err = 0;
  char *t1 = velmo_param_get("root.A", &opt_, &err);
  char *t2 = velmo_param_get("root.A", &opt_, &err);
  velmo_param_get("root.None", &opt_, &err);  // NULL: nothing handed out
  EXPECT_EQ(velmo_sim_texts_handed_out(), 2u);
  EXPECT_EQ(velmo_sim_texts_outstanding(), 2u);
  EXPECT_EQ(velmo_sim_note_free(t1), 1);
  EXPECT_EQ(velmo_sim_note_free(t1), 0);  // once only
  int local = 0;
  EXPECT_EQ(velmo_sim_note_free(&local), 0);
  EXPECT_EQ(velmo_sim_note_free(nullptr), 0);
  EXPECT_EQ(velmo_sim_texts_outstanding(), 1u);
  free(t1);
  EXPECT_EQ(velmo_sim_note_free(t2), 1);
  free(t2);
  EXPECT_EQ(velmo_sim_texts_outstanding(), 0u);
  EXPECT_EQ(velmo_sim_texts_handed_out(), 2u);
}

// ---- threads -----------------------------------------------------------------

TEST_F(Velmo, ConcurrentCallersEachSeeTheirOwnFlag) {
  velmo_sim_add_group("root.G");
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop changes it while earlier threads are running; bad
    // outlives the threads, since they are joined before it goes out of scope.
    threads.emplace_back([t, &bad] {
      VelmoOptions o;
      velmo_options_reset(&o);
      // Each thread has its own parameter, so a get must return exactly what the same thread has
      // just set, whatever the others do.
      std::string name = "root.T" + std::to_string(t);
      for (int i = 0; i < kRounds; i++) {
        int err = 0;
        std::string v = std::to_string(i);
        velmo_param_set(name.c_str(), v.c_str(), &o, &err);
        char *got = velmo_param_get(name.c_str(), &o, &err);
        if (err != 0 || !got || v != got) bad++;
        // Noted before it is freed: once freed, the address could be handed out again to another
        // thread, and the note would then strike off that thread's text.
        velmo_sim_note_free(got);
        free(got);
        VelmoGroup *g = velmo_group_open("root.G", &o, &err);
        velmo_group_read(g, &o, &err);
        velmo_group_close(g);
        // One check covers both the open and the read, because a later success does not clear a
        // flag raised earlier.
        if (err != 0) bad++;
      }
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(velmo_sim_call_count(VELMO_OP_PARAM_GET), unsigned(kThreads * kRounds));
  // Each round logs five calls: set, get, open, read and close. Each thread adds one options
  // reset, so 6 * 300 * 5 + 6 = 9006. The note is not a client call and leaves no entry.
  EXPECT_EQ(velmo_sim_log_size(), size_t(kThreads) * kRounds * 5 + kThreads);
  EXPECT_EQ(velmo_sim_texts_outstanding(), 0u);
  EXPECT_EQ(velmo_sim_groups_open(), 0u);
}

// ---- file-backed store ---------------------------------------------------------

TEST_F(Velmo, LoadParsesLinesAndSaveWritesThemBackSorted) {
  TempDir dir;
  const std::string in = dir.file("in.store");
  // A line is split at its first equals sign, so root.A=x=y gives the value x=y, and spaces around
  // a value are kept. A name in brackets adds a group; comment and blank lines are skipped.
  write_file(in,
             "# comment\n"
             "\n"
             "root.Z=last\n"
             "[root.PortManager]\n"
             "root.A=x=y\n"
             "root.Empty=\n"
             "root.A2= spaced \n"
             "[root.Other]\n");
  velmo_sim_put("root.Gone", "replaced by the load");
  ASSERT_EQ(velmo_sim_load(in.c_str()), 0);
  EXPECT_EQ(velmo_sim_value("root.Gone"), nullptr);
  EXPECT_STREQ(velmo_sim_value("root.A"), "x=y");
  EXPECT_STREQ(velmo_sim_value("root.Empty"), "");
  EXPECT_STREQ(velmo_sim_value("root.A2"), " spaced ");
  int err = 0;
  VelmoGroup *g = velmo_group_open("root.PortManager", &opt_, &err);
  velmo_group_read(g, &opt_, &err);
  velmo_group_close(g);
  EXPECT_EQ(err, 0);

  const std::string out = dir.file("out.store");
  ASSERT_EQ(velmo_sim_save(out.c_str()), 0);
  // Groups come first and then parameters, each sorted by name, so the order of the input is lost.
  // The comment and the blank line are not written back.
  EXPECT_EQ(read_file(out),
            "[root.Other]\n"
            "[root.PortManager]\n"
            "root.A=x=y\n"
            "root.A2= spaced \n"
            "root.Empty=\n"
            "root.Z=last\n");
  // Round trip: loading the saved file gives the same file again.
  velmo_sim_reset();
  ASSERT_EQ(velmo_sim_load(out.c_str()), 0);
  const std::string again = dir.file("again.store");
  ASSERT_EQ(velmo_sim_save(again.c_str()), 0);
  EXPECT_EQ(read_file(again), read_file(out));
}

TEST_F(Velmo, MalformedFileIsRejectedAndChangesNothing) {
  TempDir dir;
  const std::string path = dir.file("bad.store");
  // A line without an equals sign, an empty name, an unclosed bracket and an empty group name. The
  // first text starts with a valid line, so finding no root.A afterwards shows that nothing is
  // applied unless the whole file parses.
  const char *bad[] = {"root.A=1\nno equals sign\n", "=value\n", "[unclosed\n", "[]\n"};
  velmo_sim_put("root.Keep", "k");
  for (const char *text : bad) {
    SCOPED_TRACE(text);
    write_file(path, text);
    // Cleared so that EINVAL can only come from this load and not from the previous pass.
    errno = 0;
    EXPECT_EQ(velmo_sim_load(path.c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(velmo_sim_value("root.Keep"), "k");
    EXPECT_EQ(velmo_sim_value("root.A"), nullptr);
  }
  // Not attached: a commit writes nothing.
  unlink(path.c_str());
  int err = 0;
  velmo_commit(&opt_, &err);
  EXPECT_EQ(err, 0);
  // The file was removed above, so a commit that wrote to the rejected path would have created it
  // again.
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

TEST_F(Velmo, SaveRefusesTextsTheFormatCannotHold) {
  TempDir dir;
  const std::string path = dir.file("s.store");
  // Each pair would read back as something else: a newline splits the value into two lines, an
  // equals sign in the name moves the split, and a leading # or [ turns the line into a comment or
  // a group.
  const std::pair<const char *, const char *> bad[] = {
      {"root.A", "two\nlines"}, {"root.A=B", "v"}, {"#root", "v"}, {"[root", "v"}};
  for (const auto &p : bad) {
    SCOPED_TRACE(p.first);
    // Leaves just the current pair in the store; otherwise the first bad pair would make every
    // later save fail and hide a pair that is wrongly accepted.
    velmo_sim_reset();
    velmo_sim_put(p.first, p.second);
    errno = 0;
    EXPECT_EQ(velmo_sim_save(path.c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_TRUE(dir.files().empty());  // no file, no stray temporary
}

TEST_F(Velmo, CommitWritesAttachedFileBackAtomically) {
  TempDir dir;
  const std::string path = dir.file("store");
  write_file(path, "root.A=old\n");
  // Set explicitly, so that the mode checked at the end does not depend on the umask.
  chmod(path.c_str(), 0640);
  ASSERT_EQ(velmo_sim_load(path.c_str()), 0);

  // A reader holding the old file keeps seeing it whole: the new content
  // arrives by rename, not by rewriting in place.
  FILE *reader = fopen(path.c_str(), "r");
  ASSERT_NE(reader, nullptr);
  int err = 0;
  velmo_param_set("root.A", "new", &opt_, &err);
  velmo_param_set("root.B", "b", &opt_, &err);
  // A set changes only the store in memory; the attached file waits for the commit.
  EXPECT_EQ(read_file(path), "root.A=old\n");  // not yet committed
  velmo_commit(&opt_, &err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(read_file(path), "root.A=new\nroot.B=b\n");
  char buf[64] = {};
  // fopen has read nothing yet, so these bytes are fetched after the commit. A rewrite in place
  // would give the 20 bytes of the new content instead of the 11 of the old.
  EXPECT_EQ(fread(buf, 1, sizeof buf - 1, reader), strlen("root.A=old\n"));
  EXPECT_STREQ(buf, "root.A=old\n");
  fclose(reader);

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the file keeps its mode
  // The listing must hold the store alone, so no temporary file from the write-back is left beside
  // it.
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"store"}));
}

TEST_F(Velmo, CommitFailsWhenWriteBackFails) {
  TempDir dir;
  const std::string path = dir.file("sub/store");  // directory does not exist
  // Loading a missing file succeeds and still attaches the path, so the next commit tries to
  // create it.
  ASSERT_EQ(velmo_sim_load(path.c_str()), 0);      // missing file: empty store
  int err = 0;
  velmo_param_set("root.A", "v", &opt_, &err);
  velmo_commit(&opt_, &err);
  EXPECT_EQ(err, 1);
  // A failed write-back leaves the commit count and the committed values as they were. The live
  // store keeps root.A, so the same commit succeeds below once the directory exists, without a new
  // set.
  EXPECT_EQ(velmo_sim_commit_count(), 0u);
  EXPECT_EQ(velmo_sim_committed_value("root.A"), nullptr);

  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  err = 0;
  velmo_commit(&opt_, &err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(read_file(path), "root.A=v\n");
  // TempDir removes only plain files directly inside it, so the subdirectory has to be emptied and
  // removed here.
  unlink(path.c_str());
  rmdir(dir.file("sub").c_str());
}

TEST_F(Velmo, ResetDetachesFile) {
  TempDir dir;
  const std::string path = dir.file("store");
  write_file(path, "root.A=1\n");
  ASSERT_EQ(velmo_sim_load(path.c_str()), 0);
  velmo_sim_reset();
  EXPECT_EQ(velmo_sim_value("root.A"), nullptr);
  int err = 0;
  velmo_param_set("root.A", "2", &opt_, &err);
  velmo_commit(&opt_, &err);
  // After the reset the commit has no file to write to: the store holds 2, while the file keeps
  // the 1 it was loaded with.
  EXPECT_EQ(read_file(path), "root.A=1\n");
}

}  // namespace
