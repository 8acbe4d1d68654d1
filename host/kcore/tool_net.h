// The kcore tool's network actions (tool_net.cpp).
#pragma once

#include <string>
#include <utility>
#include <vector>

// Creates the links ("KIND" or "KIND:NAME"), sends COUNT frames through each
// named device, then lists every network device with its counters. False
// when an action failed.
[[nodiscard]] bool kcore_tool_net(
    const std::vector<std::string> &newlinks,
    const std::vector<std::pair<std::string, std::string>> &transmits);
