#pragma once
// Where the application meets the peer node: newApp creates it
// through createNode, autostart and the sharing endpoints start it through startSharing, and
// the shutdown sequence closes it through closeNode. Node events become log lines (logev with
// the event's kind, key, variables, "%s" and its text).
#include <cstdint>
#include <memory>

#include "util/result.h"

namespace larkspan::node {
class Node;
}

namespace larkspan::app {

class App;

// The node over "larkspan.key" in the data folder for the given P2P port (0 means 4001).
// Fails only when the identity key can be neither loaded nor created.
Result<std::shared_ptr<node::Node>> createNode(App& app, std::int64_t port);

// StartHost of the node.
Status startSharing(App& app);

// Close of the node: stops sharing and the sending side.
void closeNode(App& app);

}  // namespace larkspan::app
