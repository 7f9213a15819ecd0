// QuorlenDevControlPlane: the end-to-end tests' local control plane as a process of its own, for
// trying the tool by hand and for scripts/demo.
//
// It serves, on 127.0.0.1 only, with certificates of an authority made for this run:
//   - the nine control-plane endpoints, with HMAC-signed node-list and routing-policy answers, or
//     answers signed with the deployment's metadata key for a client that asks for those;
//   - a signed "bootstrap" discovery document naming that control plane;
//   - a TCP listener that the nodes' endpoints point at, for latency probes.
// It writes a discovery configuration file for that document, prints one JSON line saying what a
// client needs (origin, CA file, secrets, an account, the discovery file, a node to probe), and
// serves until its standard input closes (or SIGINT, SIGTERM, SIGHUP), then removes its files.

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>

#include "QuorlenCore/Platform/Crypto.h"
#include "QuorlenCore/Platform/FileSystem.h"
#include "QuorlenCore/Platform/JSON.h"
#include "QuorlenCore/Platform/Random.h"
#include "QuorlenCore/Platform/Time.h"
#include "Tests/Support/DiscoverySigning.h"
#include "Tests/Support/LocalControlPlane.h"
#include "Tests/Support/TemporaryFolder.h"
#include "Tests/Support/TestTLSServer.h"

namespace quorlen {
namespace {

constexpr const char* bootstrapPath = "/bootstrap.json";


// The first node that a latency probe can reach: one with an endpoint that is not marked offline.
std::string probeableNode(const JSONArray& nodes, std::string& endpoint) {
    for (const JSONValue& entry : nodes) {
        if (!entry.isObject()) continue;
        const JSONObject& node = entry.asObject();
        const JSONValue* id = node.find("id");
        const JSONValue* address = node.find("endpoint");
        const JSONValue* online = node.find("online");
        if (id == nullptr || !id->isString() || address == nullptr || !address->isString()) continue;
        if (online != nullptr && online->isBool() && !online->asBool()) continue;
        endpoint = address->asString();
        return id->asString();
    }
    return std::string();
}

// Blocks until standard input ends or one of the stop signals arrives; returns the exit status.
int serveUntilInputCloses(int signals) {
    for (;;) {
        pollfd entries[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (entries[1].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                return 128 + static_cast<int>(info.ssi_signo);
            }
        }
        if (entries[0].revents != 0) {
            char buffer[4096];
            const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (count == 0) return 0;
            if (count < 0 && errno != EINTR && errno != EAGAIN) return 0;
        }
    }
}

int run() {
    // Stop signals are taken through a descriptor, so that every server is stopped and every
    // file removed however the run ends. They must be blocked before any thread starts.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    if (::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) throw std::runtime_error("pthread_sigmask");
    const int signals = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signals < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
    ::signal(SIGPIPE, SIG_IGN);

    TemporaryFolder folder("quorlen-dev-control-plane");
    auto authority = std::make_shared<const TestCertificateAuthority>("Quorlen Dev Control Plane Authority");
    const DiscoverySigningKey bootstrapKey;
    const DiscoverySigningKey metadataKey;

    LocalControlPlane::Options options;
    options.nodesSecret = "nodes-" + hexLower(randomBytes(12));
    options.policySecret = "policy-" + hexLower(randomBytes(12));
    options.authority = authority;
    // A client in discovery mode asks for answers signed with the deployment's metadata key.
    options.discoverySignedAnswer = [metadataKey](const std::string& kind, const JSONObject& answer) {
        return DiscoverySigning::signedResponse(metadataKey, DocumentFields::at(Date::now(), kind), answer);
    };
    LocalControlPlane plane(options);
    plane.start();

    // The discovery document is signed afresh for every fetch, so that it never goes stale
    // however long this runs; its version and payload stay the same.
    const std::string origin = plane.origin();
    TestTLSServer::Options serverOptions;
    serverOptions.authority = authority;
    serverOptions.keepAliveTimeoutSeconds = 1;
    TestTLSServer bootstrap(serverOptions);
    bootstrap.get(bootstrapPath, [&bootstrapKey, origin](const httplib::Request&, httplib::Response& response) {
        const std::string document =
            DiscoverySigning::signManifest(bootstrapKey, DocumentFields::at(Date::now()), {origin});
        response.set_content(document, "application/json");
    });
    bootstrap.start();

    const std::filesystem::path discoveryFile = folder.path() / "discovery.json";
    const DiscoveryConfiguration discovery =
        DiscoverySigning::configuration(bootstrapKey, metadataKey, {bootstrap.url(bootstrapPath)});
    writeFileAtomically(discoveryFile, writeDefault(discovery.encodeJSON()) + "\n");

    std::string endpoint;
    const std::string nodeID = probeableNode(LocalControlPlane::defaultNodes(plane.latencyEndpoint()), endpoint);

    JSONObject info;
    info.set("origin", JSONValue(origin));
    info.set("ca_file", JSONValue(plane.caFilePath().string()));
    info.set("nodes_hmac_secret", JSONValue(plane.nodesSecret()));
    info.set("policy_hmac_secret", JSONValue(plane.policySecret()));
    info.set("email", JSONValue(options.accounts.begin()->first));
    info.set("password", JSONValue(options.accounts.begin()->second));
    info.set("discovery_file", JSONValue(discoveryFile.string()));
    info.set("bootstrap_url", JSONValue(bootstrap.url(bootstrapPath)));
    info.set("node_id", JSONValue(nodeID));
    info.set("node_endpoint", JSONValue(endpoint));
    // "/" is left unescaped so that a shell script can read the values without a JSON tool.
    std::cout << writeJSON(JSONValue(std::move(info)), {false, false}) << std::endl;

    const int status = serveUntilInputCloses(signals);
    bootstrap.stop();
    plane.stop();
    ::close(signals);
    return status;
}

}  // namespace
}  // namespace quorlen

int main() {
    try {
        return quorlen::run();
    } catch (const std::exception& error) {
        std::cerr << "QuorlenDevControlPlane: " << error.what() << std::endl;
        return 1;
    }
}
