// The port manager's model: what a store commits, and what a port manager
// that follows it is told to do with its listener.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include "portmodel.h"
#include "simdevice.h"
#include "store.h"

namespace {

using ju_portmodel::Committed;

// The store of a device with a port manager (listener port 4001, both
// switches "no", 9600 8N1), with the given texts put in (an empty text
// takes the parameter out).
bool write_store(const std::string &path, const std::map<PortParamRowIndex, std::string> &edits,
                 const std::string &group = jusim::kPortGroup) {
  // Builds the base store first, then reads it back, edits it and writes it whole. The file is
  // therefore written twice, and a follower should look only after this returns.
  if (!jusim::write_store(path, true, 4001)) {
    return false;
  }
  ju_store::Contents store;
  if (ju_store::read(path.c_str(), &store) != 0) {
    return false;
  }
  for (const auto &[row, text] : edits) {
    // The group is part of the names of some parameters, so an edit reaches the reader only if it
    // is written under the group the store names.
    const std::string name = jusim::param_name(row, group);
    if (text.empty()) {
      store.params.erase(name);
    } else {
      store.params[name] = text;
    }
  }
  return ju_store::write(path.c_str(), store) == 0;
}

const std::map<PortParamRowIndex, std::string> kServing = {
    {PORT_PARAM_ROW_TCP_SERVER_ENABLED, "yes"}, {PORT_PARAM_ROW_LISTENER_ENABLED, "yes"}};

// One store and what must be read from it. The port is reported even when nothing is served: with
// both switches "no" it is still 4001. A port of 0 means that the store gives no usable one.
struct CommitCase {
  const char *name;
  std::map<PortParamRowIndex, std::string> edits;
  bool serving;
  int port;
  ju_portmodel::Line line;
};

// By name: GoogleTest's fallback prints the bytes, padding included.
void PrintTo(const CommitCase &c, std::ostream *os) { *os << c.name; }

class ReadCommitted : public testing::TestWithParam<CommitCase> {
 protected:
  jusim::TempDir dir{"ju-portmodel"};
};

TEST_P(ReadCommitted, GivesWhatIsServedAndTheLine) {
  const CommitCase &c = GetParam();
  const std::string store = dir.path + "/store";
  ASSERT_TRUE(write_store(store, c.edits));
  const Committed got = ju_portmodel::read_committed(store);
  EXPECT_EQ(got.serving, c.serving);
  EXPECT_EQ(got.port, c.port);
  EXPECT_EQ(got.line.baud, c.line.baud);
  EXPECT_EQ(got.line.data_bits, c.line.data_bits);
  EXPECT_EQ(got.line.parity, c.line.parity);
  EXPECT_EQ(got.line.stop_bits, c.line.stop_bits);
}

// insert() skips keys already present, so an edit of one of the two switches would win over its
// "yes" from kServing.
std::map<PortParamRowIndex, std::string> serving_with(
    std::map<PortParamRowIndex, std::string> edits) {
  edits.insert(kServing.begin(), kServing.end());
  return edits;
}

const ju_portmodel::Line k9600n81{9600, 8, 'N', 1};

// Serving needs both switches and a valid port: 65536 is one above the largest TCP port, so it
// reads as port 0, like a missing one. The line is judged apart from that. In LineOfAnotherGroup
// only the group text becomes Port2, while the line parameters keep the names they were written
// under; none is found, which gives 0, 0, '?', 0, yet the listener is served.
INSTANTIATE_TEST_SUITE_P(
    Stores, ReadCommitted,
    testing::Values(
        CommitCase{"BothSwitchesYes", kServing, true, 4001, k9600n81},
        CommitCase{"SwitchesNo", {}, false, 4001, k9600n81},
        CommitCase{
            "ListenerOnly", {{PORT_PARAM_ROW_LISTENER_ENABLED, "yes"}}, false, 4001, k9600n81},
        CommitCase{
            "ServerOnly", {{PORT_PARAM_ROW_TCP_SERVER_ENABLED, "yes"}}, false, 4001, k9600n81},
        CommitCase{"NoListenerPort", serving_with({{PORT_PARAM_ROW_LISTENER_PORT, ""}}), false, 0,
                   k9600n81},
        CommitCase{"ListenerPortOutOfRange",
                   serving_with({{PORT_PARAM_ROW_LISTENER_PORT, "65536"}}), false, 0, k9600n81},
        CommitCase{"OtherLine",
                   serving_with({{PORT_PARAM_ROW_BAUDRATE, "115200"},
                                 {PORT_PARAM_ROW_DATABITS, "7"},
                                 {PORT_PARAM_ROW_PARITY, "Even"},
                                 {PORT_PARAM_ROW_STOPBITS, "2"}}),
                   true,
                   4001,
                   {115200, 7, 'E', 2}},
        CommitCase{"ParityByItsFirstLetter",
                   serving_with({{PORT_PARAM_ROW_PARITY, "space"}}),
                   true,
                   4001,
                   {9600, 8, 'S', 1}},
        CommitCase{"LineOfAnotherGroup",
                   serving_with({{PORT_PARAM_ROW_PORT_GROUP, "Port2"}}),
                   true,
                   4001,
                   {0, 0, '?', 0}}),
    [](const testing::TestParamInfo<CommitCase> &each) { return each.param.name; });

TEST(ReadCommittedFile, ThatCannotBeReadServesNothing) {
  jusim::TempDir dir{"ju-portmodel"};
  EXPECT_FALSE(ju_portmodel::read_committed(dir.path + "/none").serving);
  const std::string damaged = dir.path + "/damaged";
  ASSERT_TRUE(write_store(damaged, kServing));
  // Appending keeps the complete serving store in front of the bad line, so a reader that kept
  // what it had parsed so far would report serving. One bad line must void the whole file.
  FILE *f = fopen(damaged.c_str(), "a");
  ASSERT_NE(f, nullptr);
  fputs("a line of neither form\n", f);
  // Closing flushes the buffered line to the file; before that the reader could still see an
  // undamaged store.
  fclose(f);
  EXPECT_FALSE(ju_portmodel::read_committed(damaged).serving);
}

// A port manager's life: it follows each commit (a listener that fails is
// not tried again until the next one), a commit of another port moves the
// listener, and a restart keeps it away for its time.
TEST(Follower, FollowsEachCommit) {
  jusim::TempDir dir{"ju-portmodel"};
  const std::string store = dir.path + "/store";
  ju_portmodel::Follower model(store);
  EXPECT_FALSE(model.look()) << "no store yet";
  EXPECT_FALSE(model.should_open());

  ASSERT_TRUE(write_store(store, {}));
  // look() answers true once for each new commit, and what should_open() and must_close() say
  // follows from the commit last looked at.
  EXPECT_TRUE(model.look());
  EXPECT_FALSE(model.look()) << "nothing new";
  EXPECT_FALSE(model.should_open()) << "switches \"no\"";

  ASSERT_TRUE(write_store(store, kServing));
  ASSERT_TRUE(model.look());
  EXPECT_TRUE(model.should_open());
  // must_close() is given the port the listener has open now; 4001 is still the committed one, so
  // it may stay.
  EXPECT_FALSE(model.must_close(4001));
  model.open_failed();
  EXPECT_FALSE(model.should_open()) << "a failed port is not tried at every look";

  ASSERT_TRUE(write_store(store, serving_with({{PORT_PARAM_ROW_LISTENER_PORT, "4002"}})));
  // Taking in the new commit also forgets the failed open, and 4001 no longer matches the
  // committed 4002.
  ASSERT_TRUE(model.look());
  EXPECT_TRUE(model.must_close(4001)) << "the listener moves";
  EXPECT_TRUE(model.should_open()) << "a new commit is tried again";

  model.go_away(300);
  EXPECT_TRUE(model.away());
  EXPECT_TRUE(model.must_close(4002));
  EXPECT_FALSE(model.should_open());
  // Waits 100 ms longer than the 300 ms away. The time alone ends the absence: should_open() turns
  // true again with no new commit and no look().
  jusim::sleep_ms(400);
  EXPECT_FALSE(model.away());
  EXPECT_TRUE(model.should_open());
  EXPECT_FALSE(model.must_close(4002));

  // No edits means the plain base store again, with both switches back to "no" and the port back
  // to 4001.
  ASSERT_TRUE(write_store(store, {}));
  ASSERT_TRUE(model.look());
  EXPECT_TRUE(model.must_close(4002)) << "switched off";
}

}  // namespace
