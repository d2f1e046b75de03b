#pragma once
// Pairing with a home device by its link, and resolving a paired device to dialable addresses.
#include <string>
#include <string_view>

#include "p2p/host/host.h"
#include "settings/settings.h"
#include "util/result.h"

namespace larkspan::app {

class App;

// Parses the link, refuses this device's own, and stores the device (updated in place when it is
// known already) as the selected one. Errors: userErr "err.badpair" / "err.ownpair", or the save's.
Result<settings::PairedHost> pair(App& app, std::string_view link, std::string_view name);

// pair, then the log line: "ev.paired" on success, "ev.pairfail" on failure.
Result<settings::PairedHost> pairAndLog(App& app, std::string_view link, std::string_view name);

// The paired device with the given id (the selected one when id is empty) as the node's address
// info. Errors: userErr "err.nohost", or the address parser's.
Result<p2p::PeerInfo> target(App& app, std::string_view id);

}  // namespace larkspan::app
