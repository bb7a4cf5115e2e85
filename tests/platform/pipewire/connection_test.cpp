// The toolkit's connection on a private PipeWire: what its registry lists, its syncs on both kinds
// of loop, a lost server, and the connection kept up across the server's restart with one log line
// each way.
#include <gtest/gtest.h>

#include <pipewire/pipewire.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "eventually.h"
#include "kavren/core/log.h"
#include "kavren/pipewire/connection.h"
#include "kavren/pipewire/kept_connection.h"
#include "pipewire_instance.h"

namespace kavren::pipewire {
namespace {

using test::eventually;

// Five seconds in nanoseconds, the upper limit for one answer from the server or for noticing its
// loss.
constexpr int64_t kAnswerLimitNs = 5'000'000'000;

// What a connection told, read under the loop's lock.
struct Heard : Connection::Listener {
  std::vector<std::string> types;
  std::vector<uint32_t> removed;
  int lost = 0;
  // Storing into a std::string copies the text, so the list does not depend on how long the
  // caller's pointer stays valid.
  void global_added(uint32_t, const char* type, const Properties&) override { types.push_back(type); }
  void global_removed(uint32_t id) override { removed.push_back(id); }
  // A counter rather than a flag, so that a loss reported twice would show.
  void connection_lost(int, const char*) override { ++lost; }
};

class PipeWireConnection : public ::testing::Test {
 protected:
  // A fatal failure in SetUp() makes gtest skip the test body, so no test runs against a server
  // that did not start.
  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }
  // The fixture is built anew for each test, so a test may stop its server without disturbing the
  // others.
  test::PipeWireInstance server_{{.session_manager = false}};
};

TEST(ConnectionRule, AnErrorOfTheCoreObjectLosesTheConnectionUnlessItNamesAnObjectAlreadyGone) {
  struct Case {
    uint32_t object;
    int res;
    bool lost;
  };
  // On the core object every listed errno except -ENOENT means the connection is lost. On another
  // object even -EPIPE does not, so the object id counts as much as the errno.
  for (const Case& c : {Case{PW_ID_CORE, -EPIPE, true}, Case{PW_ID_CORE, -ECONNRESET, true},
                        Case{PW_ID_CORE, -EPROTO, true}, Case{PW_ID_CORE, -EACCES, true},
                        Case{PW_ID_CORE, -EINVAL, true}, Case{PW_ID_CORE, -ENOENT, false},
                        Case{PW_ID_CLIENT, -EPIPE, false}, Case{42, -EINVAL, false}}) {
    EXPECT_EQ(connection_lost_on_error(c.object, c.res), c.lost) << "object " << c.object << ", " << std::strerror(-c.res);
  }
}

TEST_F(PipeWireConnection, ARoundTripFindsTheRegistryListedAndAServerGoneIsLostOnce) {
  ThreadLoop loop("test-connection");
  ASSERT_TRUE(loop.running());
  Heard heard;
  Connection connection(loop, heard);
  // Declared last and so destroyed first: the lock is released before the connection goes, and the
  // listener outlives the connection that reports to it.
  ThreadLoop::Lock lock(loop);
  ASSERT_TRUE(connection.connect());
  // The server handles requests in order, so its answer to the sync comes after the globals that
  // the registry request produced. That is why the types can be checked right away.
  ASSERT_TRUE(connection.roundtrip(kAnswerLimitNs));
  EXPECT_NE(std::find(heard.types.begin(), heard.types.end(), PW_TYPE_INTERFACE_Core), heard.types.end());
  EXPECT_NE(std::find(heard.types.begin(), heard.types.end(), PW_TYPE_INTERFACE_Client), heard.types.end());

  server_.stop_server();
  EXPECT_TRUE(loop.wait_until([&] { return connection.lost(); }, kAnswerLimitNs));
  EXPECT_EQ(heard.lost, 1);
  // On a lost connection the round trip has to fail, and the refused connect() further down must
  // not be counted as a second loss.
  EXPECT_FALSE(connection.roundtrip(kAnswerLimitNs));
  connection.disconnect();
  EXPECT_FALSE(connection.connected());
  EXPECT_FALSE(connection.connect()) << "no server to take it";
  EXPECT_EQ(heard.lost, 1);
}

TEST_F(PipeWireConnection, OnAMainLoopASyncIsAnsweredAndNoRegistryIsAskedForUnlessFollowed) {
  MainLoop loop;
  ASSERT_TRUE(loop.valid());
  Heard heard;
  Connection connection(loop, heard, Connection::Registry::kNotFollowed);
  ASSERT_TRUE(connection.connect());
  EXPECT_EQ(connection.registry(), nullptr);
  bool answered = false;
  // The answer arrives while run() dispatches events, and quitting from the callback is what lets
  // run() return. The captured locals are still alive then.
  connection.sync([&] {
    answered = true;
    loop.quit();
  });
  loop.run();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(heard.types.empty());
}

// The owner of a kept connection, told on the loop's thread.
struct Owner : KeptConnection::Owner {
  // Atomic because the loop's thread increments these while the test reads them without holding
  // the loop's lock.
  std::atomic<int> connected_count{0};
  std::atomic<int> disconnecting_count{0};
  void connected() override { ++connected_count; }
  void disconnecting() override { ++disconnecting_count; }
};

TEST_F(PipeWireConnection, AKeptConnectionComesBackAfterTheServerWithOneLineEachWay) {
  // Log records can come from the loop's thread as well as the test's, so the mutex guards the
  // list. Both are declared before the sink and so outlive it.
  std::mutex mutex;
  std::vector<std::string> lines;
  log::ScopedSink sink([&](const log::Record& r) {
    if (r.subsystem != "test.pipewire") return;
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(r.message);
  });
  // Counts the lines that begin with the given text. An empty text matches every line, so said("")
  // is the total number of lines.
  auto said = [&](const std::string& start) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
  };
  const log::Logger log("test.pipewire", "connection");
  ThreadLoop loop("test-kept");
  Owner owner;
  KeptConnection connection(loop, owner, log);
  {
    ThreadLoop::Lock lock(loop);
    connection.keep();
  }
  // Checked without waiting: the first connection is expected to be made by the time keep()
  // returns.
  ASSERT_EQ(owner.connected_count, 1);
  // The lock is taken anew for each attempt and released between polls, which lets the loop's
  // thread work in the meantime.
  ASSERT_TRUE(eventually([&] {
    ThreadLoop::Lock lock(loop);
    return connection.roundtrip(kAnswerLimitNs);  // the registry has listed what the server has
  }));
  EXPECT_EQ(said(""), 0) << "nothing to tell while all is well";

  // A socket that still takes connections while its server ends may be connected to once more,
  // and lost again without a word: no server answered there.
  server_.stop_server();
  ASSERT_TRUE(eventually([&] { return said("no PipeWire server is reachable") == 1; }));
  EXPECT_EQ(said("the PipeWire connection went away ("), 1);
  EXPECT_GE(owner.disconnecting_count, 1);
  // Taken after the outage was reported, as a short-lived extra connection may already have raised
  // the count. Only a larger number shows a new connection.
  const int connections = owner.connected_count;
  ASSERT_TRUE(server_.start_server()) << server_.error();
  ASSERT_TRUE(eventually([&] { return owner.connected_count > connections; }));
  // The owner's callback and the log line are separate events, so the line is waited for on its
  // own. The list is not empty here, since the outage lines are already in it.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return lines.back() == "connected to the PipeWire server";
  }));
  EXPECT_EQ(said("no PipeWire server is reachable"), 1) << "however many attempts failed";
  EXPECT_EQ(said("the PipeWire connection went away ("), 1);
}

}  // namespace
}  // namespace kavren::pipewire
