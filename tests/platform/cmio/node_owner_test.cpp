// Whose node feeds the sink: a client's own node against nodes made by the server's factories, with
// the factories a running server lists.
#include "node_owner.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kavren::cmio::pipewire {
namespace {

// The node factories of a server as Debian's configuration loads them.
const std::map<uint32_t, std::string> kFactories{
    {8, "spa-device-factory"}, {10, "spa-node-factory"}, {12, "client-node"}, {17, "adapter"}, {19, "link-factory"}};

// Takes the items by value so that the dictionary, which only points at them, has live storage for
// the whole call. An empty list gives a dictionary of zero entries.
NodeOwner owner(std::vector<spa_dict_item> items) {
  const spa_dict props = SPA_DICT_INIT(items.data(), uint32_t(items.size()));
  return owner_of_node(kavren::pipewire::Properties(&props), kFactories);
}

// An owner is known only if `client.id` is a whole number and the node has either no numeric
// `factory.id` or that of the client-node factory. So "12" passes, "17" and the unlisted "99" do
// not, and "adapter" counts as no factory at all.
TEST(NodeOwner, OnlyAClientsOwnNodeHasAnOwnerToBelieve) {
  struct Case {
    const char* what;
    std::vector<spa_dict_item> props;
    bool known;
  };
  // Each row with a usable client names 44, which lets the loop check one fixed number.
  const Case cases[] = {
      {"a video stream (no factory)", {{"client.id", "44"}}, true},
      {"a node of the client-node factory", {{"factory.id", "12"}, {"client.id", "44"}}, true},
      {"an adapter node that names its client", {{"factory.id", "17"}, {"client.id", "44"}}, false},
      {"a spa-node-factory node", {{"factory.id", "10"}, {"client.id", "44"}}, false},
      {"a node of a device of spa-device-factory", {{"factory.id", "8"}, {"client.id", "44"}}, false},
      {"a node naming a factory the server does not have", {{"factory.id", "99"}, {"client.id", "44"}}, false},
      {"a node naming a factory that makes no nodes", {{"factory.id", "19"}, {"client.id", "44"}}, false},
      {"a node with a factory.id that is no number", {{"factory.id", "adapter"}, {"client.id", "44"}}, true},
      {"a stream without client.id", {}, false},
      {"a stream with an empty client.id", {{"client.id", ""}}, false},
      {"a stream with a client.id that is no number", {{"client.id", "44x"}}, false},
  };
  for (const Case& c : cases) {
    const NodeOwner found = owner(c.props);
    EXPECT_EQ(found.known, c.known) << c.what;
    // The client number is compared only where an owner is expected; for the other rows its value
    // is left open.
    if (c.known) {
      EXPECT_EQ(found.client, 44u) << c.what;
    }
  }
}

}  // namespace
}  // namespace kavren::cmio::pipewire
