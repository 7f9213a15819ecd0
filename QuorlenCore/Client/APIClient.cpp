/*
 * Carries out the account and session calls as HTTP exchanges and reshapes or rejects what comes
 * back. The public operations name a method, a path and whether the exchange is signed and
 * authenticated; exchange then builds the headers, picks the origins, sends, and checks signed
 * answers. Configuration, resolver and preferred origin are shared under one mutex, which exchange
 * gives up around its calls to the token, clock, nonce, discovery and transport objects, so these
 * members may change while it waits. The preferred origin carries the outcome of one exchange into
 * the next. Login and logout also keep the token store in step with the server.
 */
#include "QuorlenCore/Client/APIClient.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "QuorlenCore/Discovery/PublicDocument.h"
#include "QuorlenCore/Model/APIErrorBody.h"
#include "QuorlenCore/Model/HMACSigner.h"
#include "QuorlenCore/Model/SignedResponseVerifier.h"
#include "QuorlenCore/Platform/Task.h"
#include "QuorlenCore/Platform/Text.h"
#include "QuorlenCore/Platform/URL.h"

namespace quorlen {

namespace {

constexpr const char* jsonMediaType = "application/json";
constexpr const char* macDeviceName = "macOS";

// Unix seconds of a clock reading, truncated toward zero. A reading that is not finite or does
// not fit 64 bits cannot sign a request.
std::int64_t unixSeconds(Date date) {
    const double seconds = date.secondsSince1970;
    // 9223372036854775808 is 2^63, one past the largest 64-bit value, so the upper bound is
    // excluded, while -2^63 still fits and is let through. The cast below is undefined outside
    // this range.
    if (!std::isfinite(seconds) || seconds >= 9223372036854775808.0 || seconds < -9223372036854775808.0) {
        throw VPNError::invalidConfiguration("The clock reading cannot sign a request.");
    }
    return static_cast<std::int64_t>(seconds);
}

// Path and, when not empty, "?" and the query, as the URL holds them.
std::string signingTarget(const std::string& signingURL, const std::string& path) {
    std::optional<URLComponents> url = URLComponents::parse(signingURL);
    if (!url) throw VPNError::invalidConfiguration("Invalid API path " + path);
    std::string target = url->path;
    if (url->query && !url->query->empty()) target += "?" + *url->query;
    return target;
}

JSONValue textArray(const std::vector<std::string>& texts) {
    JSONArray array;
    array.reserve(texts.size());
    for (const std::string& text : texts) array.emplace_back(text);
    return JSONValue(std::move(array));
}

// These two codes separate a missing or lapsed subscription from a used-up quota, since both
// arrive as status 402.
bool isSubscriptionCode(const std::string& code) {
    return code == "subscription_required" || code == "subscription_expired";
}

// The origin ordering against a preferred origin read once.
bool preferredFirst(const std::optional<std::string>& preferred, const std::string& a, const std::string& b) {
    // False when both are the preferred origin or neither is, so a stable sort only brings the
    // preferred one forward: A, B, C with C preferred becomes C, A, B.
    return preferred && a == *preferred && b != *preferred;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trimmedSpacesAndTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

// ---- Records and helpers of the answer decoder ------------------------------------------------

QuotaEnvelope QuotaEnvelope::decodeJSON(const JSONValue& value) {
    JSONObjectReader reader(value);
    return QuotaEnvelope{reader.optionalRecord<QuotaSnapshot>("quota")};
}

// Accepts a list in two forms, a JSON array of strings or one comma-separated string. A missing
// value or one of another type gives an empty list.
std::vector<std::string> stringList(const JSONValue* value) {
    if (value == nullptr) return {};
    std::vector<std::string> out;
    if (value->isArray()) {
        for (const JSONValue& element : value->asArray()) {
            // One element that is not a string discards the whole array, including the texts
            // already gathered, so a caller never gets a partial list.
            if (!element.isString()) return {};
            out.push_back(element.asString());
        }
        return out;
    }
    if (value->isString()) {
        std::string_view rest = value->asString();
        while (true) {
            const std::size_t comma = rest.find(',');
            // Without a further comma, find gives npos and substr takes the rest, so the last
            // piece is handled like the others. For example "a, b,,c" gives a, b and c, while "a,
            // ,b" gives a, an empty text and b.
            std::string_view piece = rest.substr(0, comma);
            // Empty pieces go; a piece of blanks stays, as an empty text.
            if (!piece.empty()) out.emplace_back(trimmedSpacesAndTabs(piece));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        return out;
    }
    return {};
}

// Gives a flat answer the nested quota and tunnel members, leaving the flat ones in place. Text
// that does not parse, or whose root is not an object, comes back unchanged.
std::string APIClient::normalizedBody(const std::string& body) {
    JSONValue root;
    try {
        root = parseJSON(body);
    } catch (const JSONParseError&) {
        return body;
    }
    if (!root.isObject()) return body;
    JSONObject& object = root.asObject();

    // The pointer leads into object, so its value is put into quota before object itself is
    // changed.
    if (const JSONValue* remaining = object.find("traffic_bytes_remaining")) {
        JSONObject quota;
        quota.set("bytes_remaining", *remaining);
        object.set("quota", JSONValue(std::move(quota)));
    }

    if (object.contains("session_id") && object.contains("server_pubkey")) {
        auto valueOr = [&object](std::string_view key, JSONValue fallback) {
            const JSONValue* found = object.find(key);
            return found != nullptr ? *found : fallback;
        };
        JSONObject tunnel;
        tunnel.set("address", valueOr("client_address", JSONValue("")));
        tunnel.set("server_pubkey", *object.find("server_pubkey"));
        tunnel.set("endpoint", valueOr("endpoint", JSONValue("")));
        tunnel.set("dns", textArray(stringList(object.find("dns"))));
        tunnel.set("allowed_ips", textArray(stringList(object.find("allowed_ips"))));
        tunnel.set("persistent_keepalive", valueOr("persistent_keepalive", JSONValue(25)));
        object.set("tunnel", JSONValue(std::move(tunnel)));
    }

    // Written anew even when nothing was added, so the layout can differ from body. A signature
    // check over the received bytes has to use the original text, as exchange does.
    return writeDefault(root);
}

// Returns only for a success status. 402 and 401 are picked out first because they have errors of
// their own; the remaining failures become a general status error.
void APIClient::throwForFailureStatus(std::int64_t status, const std::string& body) {
    if (status == 402) {
        std::string code;
        try {
            APIErrorBody error = sharedRecordReader().decode<APIErrorBody>(body);
            // The error member wins over code when both are present. If neither is there, or the
            // body does not decode, the text stays empty and the 402 is handled as a quota
            // failure.
            code = error.error ? *error.error : error.code ? *error.code : std::string();
        } catch (const JSONParseError&) {
        } catch (const DecodingError&) {
        }
        if (isSubscriptionCode(code)) throw VPNError::subscriptionInactive();
        // Decoded separately from the error code, so an unreadable quota still ends in
        // quotaExceeded, only without a snapshot.
        std::optional<QuotaSnapshot> quota;
        try {
            quota = sharedRecordReader().decode<QuotaEnvelope>(body).quota;
        } catch (const JSONParseError&) {
        } catch (const DecodingError&) {
        }
        throw VPNError::quotaExceeded(std::move(quota));
    }
    if (status == 401) throw VPNError::unauthenticated();
    if (isSuccess(status)) return;
    // The body goes along only when it is valid UTF-8; otherwise the error carries the status
    // alone.
    throw VPNError::httpStatus(status, isValidUTF8(body) ? std::optional<std::string>(body) : std::nullopt);
}

// ---- The service --------------------------------------------------------------------------------

APIClient::APIClient(APIConfiguration configuration, std::shared_ptr<const HTTPTransport> transport,
                     std::shared_ptr<TokenProviding> tokens, std::shared_ptr<const Clock> clock,
                     std::shared_ptr<const NonceGenerating> nonces,
                     std::shared_ptr<DiscoveryStateStoring> discoveryStore)
    : configuration_(std::move(configuration)),
      transport_(std::move(transport)),
      tokens_(std::move(tokens)),
      clock_(std::move(clock)),
      nonces_(std::move(nonces)),
      discoveryStore_(std::move(discoveryStore)) {}

APIConfiguration APIClient::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

// Replaces the configuration alone; the resolver and the preferred origin stay.
// updateConfiguration is the variant that drops them too.
void APIClient::setConfiguration(APIConfiguration configuration) {
    std::lock_guard lock(mutex_);
    configuration_ = std::move(configuration);
}

std::shared_ptr<DiscoveryResolver> APIClient::resolver() const {
    std::lock_guard lock(mutex_);
    return resolver_;
}

void APIClient::setResolver(std::shared_ptr<DiscoveryResolver> resolver) {
    std::lock_guard lock(mutex_);
    resolver_ = std::move(resolver);
}

std::optional<std::string> APIClient::preferredOrigin() const {
    std::lock_guard lock(mutex_);
    return preferredOrigin_;
}

void APIClient::setPreferredOrigin(std::optional<std::string> origin) {
    std::lock_guard lock(mutex_);
    preferredOrigin_ = std::move(origin);
}

std::shared_ptr<DiscoveryResolver> APIClient::discoveryResolver() {
    std::lock_guard lock(mutex_);
    return discoveryResolverLocked();
}

// All three members change under one lock, so nobody who takes the mutex sees the new
// configuration beside the old resolver or preferred origin.
void APIClient::updateConfiguration(APIConfiguration configuration) {
    std::lock_guard lock(mutex_);
    configuration_ = std::move(configuration);
    resolver_.reset();
    preferredOrigin_.reset();
}

bool APIClient::preferredOriginFirst(const std::string& a, const std::string& b) const {
    std::lock_guard lock(mutex_);
    return preferredFirst(preferredOrigin_, a, b);
}

// Steps through the list in a circle: in A, B, C the origin after A is B and after C it is A.
// There is none when the list has fewer than two entries or does not hold the current one.
std::optional<std::string> APIClient::nextOrigin(const std::string& current, const std::vector<std::string>& origins) {
    if (origins.size() < 2) return std::nullopt;
    auto found = std::find(origins.begin(), origins.end(), current);
    if (found == origins.end()) return std::nullopt;
    ++found;
    return found == origins.end() ? origins.front() : *found;
}

// Token, signature and origins are settled before the first send, and each attempt reuses the same
// headers and body. The mutex is released only inside the Unlocked scopes, so a member read after
// one of them may differ from what it was before. An answer of any status is returned, not thrown;
// only transport, configuration, token, cancellation and verification failures leave as
// exceptions.
HTTPResponse APIClient::exchange(const std::string& method, const std::string& path, const JSONValue* body,
                                 bool signedExchange, bool authenticated) {
    std::unique_lock lock(mutex_);

    const std::string signingURL = configuration_.urlForPath(path);

    HTTPHeaders headers{{"Accept", jsonMediaType}, {"User-Agent", configuration_.userAgent}};

    std::string bodyBytes;
    if (body != nullptr) {
        // Encoded once, so the bytes hashed for the signature are exactly the bytes sent.
        bodyBytes = sharedBodyWriter().encode(*body);
        headers["Content-Type"] = jsonMediaType;
    }

    if (authenticated) {
        std::optional<std::string> token;
        {
            Unlocked wait(lock);
            token = tokens_->token();
        }
        // An empty token counts as none, and the exchange ends here before anything is sent to an
        // origin.
        if (!token || token->empty()) throw VPNError::unauthenticated();
        headers["Authorization"] = "Bearer " + *token;
    }

    // Request signing applies only without discovery. With discovery the request carries no
    // signature headers, and the answer is checked as a public document instead.
    if (signedExchange && !configuration_.discovery) {
        const std::string secret = configuration_.hmacSecretForPath(path);
        if (secret.empty()) throw VPNError::hmacMissingSecret();
        Date now;
        std::string nonce;
        {
            Unlocked wait(lock);
            now = clock_->now();
            nonce = nonces_->next();
        }
        const std::int64_t timestamp = unixSeconds(now);
        // Five lines joined by newlines: method, path with query, timestamp, nonce and body hash,
        // as in GET, /api/v1/nodes, 1700000000 and so on. The timestamp and nonce also go into the
        // headers, since a receiver needs the same values to rebuild this text.
        const std::string canonical = uppercased(method) + "\n" + signingTarget(signingURL, path) + "\n" +
                                      std::to_string(timestamp) + "\n" + nonce + "\n" + sha256Hex(bodyBytes);
        const std::string signature = HMACSigner::hmacHex(canonical, secret);
        headers[HMACSigner::timestampHeader] = std::to_string(timestamp);
        headers[HMACSigner::nonceHeader] = nonce;
        headers[HMACSigner::signatureHeader] = signature;
    }

    std::vector<std::string> origins;
    if (!configuration_.discovery) {
        origins.push_back(configuration_.baseURL);
    } else {
        // This local pointer keeps the resolver alive while the mutex is released, even if
        // updateConfiguration drops the member meanwhile.
        std::shared_ptr<DiscoveryResolver> resolver = discoveryResolverLocked();
        {
            Unlocked wait(lock);
            origins = discoveryOrigins(resolver);
        }
        if (signedExchange) headers["Accept"] = PublicDocument::mediaType;
    }

    const std::optional<std::string> preferred = preferredOrigin_;
    std::stable_sort(origins.begin(), origins.end(),
                     [&preferred](const std::string& a, const std::string& b) { return preferredFirst(preferred, a, b); });

    if (origins.empty()) throw VPNError::transport("No API response");
    // Only GET moves on to further origins; sending another method twice could carry out its
    // action twice. With three origins a GET has up to three attempts and a POST one, at the first
    // origin after sorting.
    const std::size_t attempts = method == "GET" ? origins.size() : 1;

    for (std::size_t index = 0; index < attempts; ++index) {
        const std::string& origin = origins[index];
        const bool lastAttempt = index + 1 == attempts;
        std::optional<std::string> url = resolveURL(origin, path);
        if (!url) throw VPNError::invalidConfiguration("Invalid API path " + path);
        const HTTPRequest request{method, *url, headers, bodyBytes};

        std::optional<HTTPResponse> response;
        // Kept for later so that the handling below runs with the mutex taken again and can still
        // rethrow the original exception.
        std::exception_ptr failure;
        {
            Unlocked wait(lock);
            try {
                response = transport_->send(request);
            } catch (...) {
                failure = std::current_exception();
            }
        }

        if (failure) {
            // Checked first, so a cancelled call neither tries another origin nor changes the
            // preferred one.
            if (this_task::isCancelled()) throw CancellationError();
            if (!lastAttempt) continue;
            if (std::shared_ptr<DiscoveryResolver> resolver = resolver_) {
                Unlocked wait(lock);
                requestDiscoveryRefresh(resolver);
            }
            // The next exchange starts elsewhere: a POST that fails at A in A, B leaves B
            // preferred. With a single origin the preference is cleared.
            preferredOrigin_ = nextOrigin(origin, origins);
            std::rethrow_exception(failure);
        }

        // A server error moves a GET on like a failed send, but on the last attempt the response
        // is still returned with its status. Anything below 500, 401 and 402 included, shows that
        // the origin answers and ends the search.
        if (response->statusCode >= 500) {
            if (!lastAttempt) continue;
            if (std::shared_ptr<DiscoveryResolver> resolver = resolver_) {
                Unlocked wait(lock);
                requestDiscoveryRefresh(resolver);
            }
            // Unlike after a failed send, a lone origin stays preferred here, because it did
            // answer.
            preferredOrigin_ = origins.size() >= 2 ? nextOrigin(origin, origins) : std::optional<std::string>(origin);
        } else {
            preferredOrigin_ = origin;
        }

        if (signedExchange && isSuccess(response->statusCode)) {
            if (configuration_.discovery) {
                // Copied before the mutex is released, since another call may replace
                // configuration_ during the check.
                const DiscoveryConfiguration discovery = *configuration_.discovery;
                // The path decides which kind of document is expected: /api/v1/nodes gives nodes,
                // and any other path, such as /api/v1/routing/policy, gives policy.
                const std::string kind = path.ends_with("/nodes") ? "nodes" : "policy";
                Unlocked wait(lock);
                PublicDocument::verifySignedResponse(response->body, discovery, kind, clock_->now());
            } else {
                const std::string secret = configuration_.hmacSecretForPath(path);
                Unlocked wait(lock);
                SignedResponseVerifier::verify(response->body, secret, clock_->now());
            }
        }
        return std::move(*response);
    }
    // Not reached: the last attempt always returns or throws.
    throw VPNError::transport("No API response");
}

// ---- The operations -----------------------------------------------------------------------------

AuthResponse APIClient::registerAccount(const RegisterRequest& request) {
    // The registration answer is read as empty, so a login with the same email and password
    // follows to obtain the token. If that login throws, the registration has already gone
    // through.
    this->request<EmptyResponse, RegisterRequest>("POST", "/api/v1/auth/register", request, false, false, true);
    return login(LoginRequest{request.email, request.password, std::string(macDeviceName)});
}

AuthResponse APIClient::login(const LoginRequest& request) {
    AuthResponse answer =
        this->request<AuthResponse, LoginRequest>("POST", "/api/v1/auth/login", request, false, false, false);
    tokens_->store(answer.accessToken);
    // Read back at once, so a token the store did not keep fails the login here and not as an
    // unauthenticated error in a later call.
    const std::optional<std::string> stored = tokens_->token();
    if (!stored || *stored != answer.accessToken) {
        throw VPNError::invalidConfiguration("Secure token persistence failed.");
    }
    return answer;
}

void APIClient::logout() {
    try {
        request<EmptyResponse>("POST", "/api/v1/auth/logout", std::nullopt, false, true, true);
    } catch (const VPNError& error) {
        // The server no longer accepting the token, or none being stored, counts as logged out,
        // and the local removal goes ahead. Any other error leaves before the removal, so the
        // token is still there for another logout.
        if (error.errorCase() != VPNError::Case::unauthenticated) throw;
    }
    tokens_->store(std::nullopt);
    if (tokens_->token()) throw VPNError::invalidConfiguration("Secure token removal failed");
}

UserProfile APIClient::me() { return request<UserProfile>("GET", "/api/v1/me", std::nullopt, false, true, false); }

std::vector<Node> APIClient::nodes() {
    // Signed as well as authenticated, so exchange verifies a success answer before it is
    // returned; routingPolicy works the same way.
    return request<NodeListResponse>("GET", "/api/v1/nodes", std::nullopt, true, true, false).nodes;
}

ConnectResponse APIClient::connect(const ConnectRequest& request) {
    return this->request<ConnectResponse, ConnectRequest>("POST", "/api/v1/sessions/connect", request, false, true,
                                                          false);
}

HeartbeatResponse APIClient::heartbeat(const HeartbeatRequest& request) {
    return this->request<HeartbeatResponse, HeartbeatRequest>("POST", "/api/v1/sessions/heartbeat", request, false, true,
                                                              false);
}

void APIClient::disconnect(const DisconnectRequest& request) {
    this->request<EmptyResponse, DisconnectRequest>("POST", "/api/v1/sessions/disconnect", request, false, true, true);
}

RoutingPolicy APIClient::routingPolicy() {
    return request<RoutingPolicy>("GET", "/api/v1/routing/policy", std::nullopt, true, true, false);
}

}  // namespace quorlen
