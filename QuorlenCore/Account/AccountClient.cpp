/*
 * Keeps one account view behind a mutex and changes it in short locked steps, giving the lock up
 * around each control-plane request or latency probe. Sign-in ends in the same refresh routine
 * that a plain refresh runs, which fills the view in stages: profile, node list, policy. Selection
 * and measurement work from the node list that refresh left, so they throw while it is empty.
 * After a wait, two counters decide whether the result may still be written, since another call
 * may have changed the view meanwhile.
 */
#include "QuorlenCore/Account/AccountClient.h"

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "QuorlenCore/Account/EndpointAddress.h"
#include "QuorlenCore/Model/NonceGenerating.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/Task.h"
#include "QuorlenCore/Platform/Text.h"

namespace quorlen {

namespace {

constexpr std::size_t minimumPasswordCharacters = 8;

// An unavailable match does not end the search: with two entries under one id, a later available
// one still counts.
bool anyAvailableNodeWithID(const std::vector<Node>& nodes, const std::string& id) {
    for (const Node& node : nodes) {
        if (textEquals(node.id, id) && node.isAvailable()) return true;
    }
    return false;
}

bool anyNodeWithID(const std::vector<Node>& nodes, const std::string& id) {
    for (const Node& node : nodes) {
        if (textEquals(node.id, id)) return true;
    }
    return false;
}

}  // namespace

AccountClient::AccountClient(APIConfiguration configuration, std::shared_ptr<HTTPTransport> transport,
                             std::shared_ptr<TokenProviding> tokens, std::shared_ptr<Clock> clock,
                             std::shared_ptr<LatencyMeasuring> latency)
    : api_(std::make_shared<APIClient>(std::move(configuration), std::move(transport), std::move(tokens),
                                       std::move(clock), std::make_shared<UUIDNonceGenerator>(), nullptr)),
      latency_(std::move(latency)) {}

AccountState AccountClient::currentState() const {
    std::lock_guard lock(mutex_);
    return state_;
}

AccountState AccountClient::signIn(const std::string& email, const std::string& password, bool registerAccount) {
    std::unique_lock lock(mutex_);
    // A lone "@" satisfies the e-mail check, while a password of 7 characters is refused and one
    // of 8 passes.
    if (email.find('@') == std::string::npos || characterCount(password) < minimumPasswordCharacters) {
        throw VPNError::invalidConfiguration(invalidCredentialsText);
    }
    {
        // If the request throws, the generation has not moved and the view stays as it was.
        Unlocked unlocked(lock);
        // The answer's token went to the token store; its profile is not taken into the view.
        if (registerAccount) {
            api_->registerAccount(RegisterRequest{email, password, std::string(deviceName)});
        } else {
            api_->login(LoginRequest{email, password, std::string(deviceName)});
        }
    }
    // Taken whatever ran meanwhile: the token is stored by now.
    ++generation_;
    // The generation is raised first, so this refresh starts under the new number while those
    // already waiting under the old one drop their results.
    return refreshLocked(lock);
}

AccountState AccountClient::refresh() {
    std::unique_lock lock(mutex_);
    return refreshLocked(lock);
}

// Call with the mutex held.
void AccountClient::applyRefreshFailure(std::optional<UserProfile> ownProfile) {
    // The whole failure view: nothing that this refresh has not confirmed stays beside the message.
    state_.user = std::move(ownProfile);
    state_.nodes.clear();
    state_.selectedID.reset();
    state_.policy.reset();
    state_.latencies.clear();
    state_.policyNote.reset();
    state_.message = refreshFailedText;
}

// Expects the mutex held and returns with it held, but releases it during three requests, so
// values read from the view before a wait may be outdated after it.
AccountState AccountClient::refreshLocked(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t startedAt = generation_;
    // If refresh 1 is waiting when refresh 2 begins, the counter reads 2 when it wakes, and
    // refresh 1 stops without writing.
    const std::uint64_t number = ++refreshesBegun_;
    // What a wait brought is written only while this is still the newest refresh of this sign-in.
    const auto givenWay = [&] { return generation_ != startedAt || refreshesBegun_ != number; };
    // Copied before the first wait, because the node list and policy steps later decide what to
    // carry over. The selection, policy and latencies stay visible meanwhile, beside an empty node
    // list.
    const std::optional<std::string> previousSelection = state_.selectedID;
    const std::optional<RoutingPolicy> previousPolicy = state_.policy;
    const std::map<std::string, std::int64_t> previousLatencies = state_.latencies;

    state_.user.reset();
    state_.nodes.clear();
    state_.message.reset();
    state_.policyNote.reset();

    std::optional<UserProfile> profile;
    std::exception_ptr failure;
    {
        Unlocked unlocked(lock);
        try {
            profile = api_->me();
        } catch (const CancellationError&) {
            // Leaves before the stale check, so even a superseded refresh reports cancellation. No
            // failure view is written.
            throw CancellationError();
        } catch (...) {
            // Held until the lock is back, since writing the failure view here would touch shared
            // state without the mutex.
            failure = std::current_exception();
        }
    }
    // Tested before the failure, so an outdated error is dropped just like an outdated answer.
    if (givenWay()) return state_;
    if (failure) {
        applyRefreshFailure(std::nullopt);
        std::rethrow_exception(failure);
    }
    // Copied, not moved: a node list failure still needs the profile for its failure view.
    state_.user = profile;

    std::vector<Node> nodes;
    {
        Unlocked unlocked(lock);
        try {
            nodes = api_->nodes();
        } catch (const CancellationError&) {
            throw CancellationError();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (givenWay()) return state_;
    if (failure) {
        applyRefreshFailure(std::move(profile));
        std::rethrow_exception(failure);
    }
    state_.nodes = std::move(nodes);

    // A selection survives only while some node with that id is still available.
    if (previousSelection && anyAvailableNodeWithID(state_.nodes, *previousSelection)) {
        // Keeps the spelling first selected, even if the new list writes the same id differently.
        state_.selectedID = previousSelection;
    } else {
        state_.selectedID.reset();
    }

    // Latencies of nodes still listed stay, available or not.
    std::map<std::string, std::int64_t> kept;
    // With times for a and b of 20 and 35 and a new list holding only b, just b's 35 remains.
    for (const auto& [id, milliseconds] : previousLatencies) {
        if (anyNodeWithID(state_.nodes, id)) kept.emplace(id, milliseconds);
    }
    state_.latencies = std::move(kept);

    std::optional<RoutingPolicy> policy;
    bool verified = true;
    {
        Unlocked unlocked(lock);
        try {
            policy = api_->routingPolicy();
        } catch (const CancellationError&) {
            throw CancellationError();
        } catch (...) {
            // Only a flag is kept, so a policy failure lets the refresh return normally.
            verified = false;
        }
    }
    if (givenWay()) return state_;
    if (verified) {
        state_.policy = std::move(policy);
        state_.policyNote.reset();
    } else {
        // The node list is still good: keep the policy we had and say why it was not renewed.
        state_.policy = previousPolicy;
        state_.policyNote = policyNoteText;
    }
    return state_;
}

AccountState AccountClient::measureLatency(const std::string& nodeID) {
    std::unique_lock lock(mutex_);
    // Points into the view's node list, so it is valid only until the lock is released; the probe
    // uses the parsed address instead.
    const Node* node = nullptr;
    for (const Node& candidate : state_.nodes) {
        if (textEquals(candidate.id, nodeID)) {
            node = &candidate;
            break;
        }
    }
    if (node == nullptr) throw VPNError::invalidConfiguration(unknownNodeText);
    std::optional<EndpointAddress> address;
    // A missing endpoint and one that does not parse end in the same error.
    if (node->endpoint) address = EndpointAddress::parse(*node->endpoint);
    if (!address) throw VPNError::invalidConfiguration(noEndpointText);

    const std::uint64_t startedAt = generation_;
    std::int64_t milliseconds = 0;
    std::exception_ptr failure;
    {
        Unlocked unlocked(lock);
        try {
            milliseconds = latency_->measure(*address);
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Only the generation is compared, so a refresh begun during the probe does not discard the
    // time.
    if (generation_ != startedAt) return state_;
    if (failure) std::rethrow_exception(failure);
    // A probe can fail by throwing or by returning a negative number; 0 is a valid time.
    if (milliseconds < 0) throw VPNError::transport(probeFailedText);
    // Ids compare canonically: an entry under another spelling of the same id is replaced too.
    std::erase_if(state_.latencies, [&](const auto& entry) { return textEquals(entry.first, nodeID); });
    state_.latencies[nodeID] = milliseconds;
    return state_;
}

AccountState AccountClient::select(const std::string& nodeID) {
    std::lock_guard lock(mutex_);
    // A refused id leaves the earlier selection in place.
    if (!anyAvailableNodeWithID(state_.nodes, nodeID)) throw VPNError::invalidConfiguration(unavailableNodeText);
    state_.selectedID = nodeID;
    return state_;
}

AccountState AccountClient::logout() {
    std::unique_lock lock(mutex_);
    {
        Unlocked unlocked(lock);
        // An error here skips the reset below, so the account view stays.
        api_->logout();
    }
    // Taken whatever ran meanwhile: the token is cleared by now.
    state_ = AccountState{};
    // A refresh waiting under generation 4 finds 5 and cannot refill the emptied view.
    ++generation_;
    return state_;
}

}  // namespace quorlen
