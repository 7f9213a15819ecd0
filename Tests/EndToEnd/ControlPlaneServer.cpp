#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "QuorlenCore/Platform/JSON.h"
#include "Tests/Support/LocalControlPlane.h"

namespace quorlen {
namespace {

// Not a test: serves a local control plane for bench/ until standard input ends. It prints one
// line "CONTROL_PLANE {json}" with the origin, the CA file, the secrets and the account first.
// Run it with --gtest_also_run_disabled_tests --gtest_filter=LocalControlPlaneServer.*
TEST(LocalControlPlaneServer, DISABLED_ServeUntilInputEnds) {
    LocalControlPlane plane;
    plane.start();
    JSONObject description;
    description.set("origin", JSONValue(plane.origin()));
    description.set("ca_file", JSONValue(plane.caFilePath().string()));
    description.set("nodes_secret", JSONValue(plane.nodesSecret()));
    description.set("policy_secret", JSONValue(plane.policySecret()));
    description.set("email", JSONValue("user@example.com"));
    description.set("password", JSONValue("password123"));
    description.set("latency_endpoint", JSONValue(plane.latencyEndpoint()));
    std::cout << "CONTROL_PLANE " << writeJSON(JSONValue(std::move(description)), {false, false}) << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
}

}  // namespace
}  // namespace quorlen
