#include "QuorlenCore/HTTP/URLSessionTransport.h"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QuorlenCore/HTTP/HTTPClientError.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/Task.h"
#include "QuorlenCore/Platform/URL.h"

namespace quorlen {

namespace {

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (code != CURLE_OK) throw HTTPClientError(code, curl_easy_strerror(code));
    });
}

std::optional<std::string> environmentPath(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

bool holdsLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string_view trimmedSpaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// What one transfer collects from libcurl's callbacks.
struct Transfer {
    std::size_t maximumBodyBytes = 0;
    std::stop_token stop;
    std::string body;
    HTTPHeaders headers;
    std::string lastHeaderName;
    bool tooLarge = false;
    bool cancelled = false;
};

size_t receiveBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (transfer->stop.stop_requested()) {
        transfer->cancelled = true;
        return 0;
    }
    // Stop as soon as the body would pass the cap: nothing beyond it is ever held.
    if (length > transfer->maximumBodyBytes - transfer->body.size()) {
        transfer->tooLarge = true;
        return 0;
    }
    transfer->body.append(data, length);
    return length;
}

size_t receiveHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim answer (100 Continue) came before, keep only the last.
        transfer->headers.clear();
        transfer->lastHeaderName.clear();
        return length;
    }
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        // A folded continuation of the previous field.
        auto found = transfer->headers.find(transfer->lastHeaderName);
        std::string_view more = trimmedSpaces(line);
        if (found != transfer->headers.end() && !more.empty()) {
            found->second += ' ';
            found->second += more;
        }
        return length;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return length;  // the blank line, or junk
    std::string name(trimmedSpaces(line.substr(0, colon)));
    std::string value(trimmedSpaces(line.substr(colon + 1)));
    auto [entry, inserted] = transfer->headers.try_emplace(name, value);
    if (!inserted) {
        // A field that occurs twice is combined the way HTTP allows: values joined by ", ".
        entry->second += ", ";
        entry->second += value;
    }
    transfer->lastHeaderName = std::move(name);
    return length;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->stop.stop_requested()) {
        transfer->cancelled = true;
        return 1;  // aborts the transfer
    }
    return 0;
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void append(const std::string& line) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) throw HTTPClientError(CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        list = grown;
    }
};

template <class T>
void setOption(CURL* curl, CURLoption option, T value) {
    CURLcode code = curl_easy_setopt(curl, option, value);
    if (code != CURLE_OK) throw HTTPClientError(code, curl_easy_strerror(code));
}

// A share that lacks one of its parts would quietly give a session that does not keep its
// cookies: refuse to build it instead.
template <class T>
void setShareOption(CURLSH* share, CURLSHoption option, T value) {
    CURLSHcode code = curl_share_setopt(share, option, value);
    if (code != CURLSHE_OK) throw HTTPClientError(CURLE_FAILED_INIT, curl_share_strerror(code));
}

bool isRedirectStatus(long status) { return status >= 300 && status < 400; }

}  // namespace

struct HTTPSession::Impl {
    static constexpr std::size_t maximumIdleHandles = 8;

    std::shared_ptr<const NoRedirectDelegate> delegate;
    std::optional<std::string> caFile;
    std::optional<std::string> caPath;

    // Cookies, DNS answers and TLS sessions are shared by all of the session's transfers, so a
    // cookie reaches every later request whichever pooled handle carries it. Connections stay
    // with the easy handle that made them: libcurl cannot share a connection cache between
    // threads safely. Handles are pooled and handed out newest first, so that transfers one
    // after another reuse one handle and so one connection.
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
    std::mutex poolMutex;
    std::vector<CURL*> idle;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->shareLocks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->shareLocks[static_cast<std::size_t>(data)].unlock();
    }

    ~Impl() {
        for (CURL* curl : idle) curl_easy_cleanup(curl);
        if (share != nullptr) curl_share_cleanup(share);
    }

    CURL* acquire() {
        {
            std::lock_guard guard(poolMutex);
            if (!idle.empty()) {
                CURL* curl = idle.back();
                idle.pop_back();
                return curl;
            }
        }
        CURL* curl = curl_easy_init();
        if (curl == nullptr) throw HTTPClientError(CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
        // Turns on the cookie engine, in memory only (no cookie jar is ever named, so nothing is
        // written at cleanup); the share then hands the handle the session's cookies. Handles are
        // never reset (a reset would lose this): every transfer sets all of its options again.
        if (curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "") != CURLE_OK ||
            curl_easy_setopt(curl, CURLOPT_SHARE, share) != CURLE_OK ||
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) != CURLE_OK) {
            curl_easy_cleanup(curl);
            throw HTTPClientError(CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
        }
        return curl;
    }

    void release(CURL* curl) {
        {
            std::lock_guard guard(poolMutex);
            if (idle.size() < maximumIdleHandles) {
                idle.push_back(curl);
                return;
            }
        }
        curl_easy_cleanup(curl);
    }
};

HTTPSession::HTTPSession(std::shared_ptr<const NoRedirectDelegate> delegate) : impl_(std::make_unique<Impl>()) {
    initialiseCurlOnce();
    impl_->delegate = delegate ? std::move(delegate) : std::make_shared<NoRedirectDelegate>();
    impl_->caFile = environmentPath("SSL_CERT_FILE");
    impl_->caPath = environmentPath("SSL_CERT_DIR");
    impl_->share = curl_share_init();
    if (impl_->share == nullptr) throw HTTPClientError(CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
    setShareOption(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    setShareOption(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    setShareOption(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    setShareOption(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    setShareOption(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    setShareOption(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HTTPSession::~HTTPSession() = default;

std::shared_ptr<HTTPSession> HTTPSession::ephemeral() {
    return std::make_shared<HTTPSession>(std::make_shared<NoRedirectDelegate>());
}

const std::shared_ptr<const NoRedirectDelegate>& HTTPSession::delegate() const { return impl_->delegate; }

HTTPResponse HTTPSession::perform(const HTTPRequest& request, const Limits& limits) const {
    for (const auto& [name, value] : request.headers) {
        const bool badName = name.empty() || holdsLineBreakOrNul(name) || name.find(':') != std::string::npos;
        if (badName || holdsLineBreakOrNul(value)) {
            throw VPNError::invalidConfiguration("Invalid HTTP header field");
        }
    }

    Transfer transfer;
    transfer.maximumBodyBytes = limits.maximumBodyBytes;
    transfer.stop = this_task::stopToken();
    if (transfer.stop.stop_requested()) throw CancellationError();

    CURL* curl = impl_->acquire();
    struct Return {
        Impl* impl;
        CURL* curl;
        ~Return() {
            // The handle must not keep pointers into this frame once it is back in the pool.
            curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
            impl->release(curl);
        }
    } giveBack{impl_.get(), curl};

    std::array<char, CURL_ERROR_SIZE> errorText{};
    HeaderList headers;

    setOption(curl, CURLOPT_ERRORBUFFER, errorText.data());
    setOption(curl, CURLOPT_URL, request.url.c_str());
    setOption(curl, CURLOPT_PROTOCOLS_STR, "https");
    setOption(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Back to a plain request without body: a pooled handle still holds the last one's options.
    setOption(curl, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    setOption(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    setOption(curl, CURLOPT_HTTPGET, 1L);
    setOption(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    if (request.method == "HEAD") setOption(curl, CURLOPT_NOBODY, 1L);
    if (!request.body.empty()) {
        setOption(curl, CURLOPT_POSTFIELDS, request.body.data());
        setOption(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    bool setsContentLength = false;
    for (const auto& [name, value] : request.headers) {
        // "Name;" is libcurl's way of sending a field with an empty value.
        headers.append(value.empty() ? name + ";" : name + ": " + value);
        if (curl_strequal(name.c_str(), "Content-Length")) setsContentLength = true;
    }
    if (request.body.empty() && !setsContentLength && request.method != "GET" && request.method != "HEAD") {
        // No body, but say so: servers otherwise wait for a body of a POST until the connection closes.
        headers.append("Content-Length: 0");
    }
    setOption(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (headers.list != nullptr) setOption(curl, CURLOPT_HTTPHEADER, headers.list);
    setOption(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
    setOption(curl, CURLOPT_ACCEPT_ENCODING, "");
    setOption(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    setOption(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (impl_->caFile) setOption(curl, CURLOPT_CAINFO, impl_->caFile->c_str());
    if (impl_->caPath) setOption(curl, CURLOPT_CAPATH, impl_->caPath->c_str());
    setOption(curl, CURLOPT_WRITEFUNCTION, &receiveBody);
    setOption(curl, CURLOPT_WRITEDATA, &transfer);
    setOption(curl, CURLOPT_HEADERFUNCTION, &receiveHeader);
    setOption(curl, CURLOPT_HEADERDATA, &transfer);
    setOption(curl, CURLOPT_NOPROGRESS, 0L);
    setOption(curl, CURLOPT_XFERINFOFUNCTION, &progress);
    setOption(curl, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode code = curl_easy_perform(curl);

    if (transfer.tooLarge) throw VPNError::transport("Response too large");
    if (transfer.cancelled || (code != CURLE_OK && transfer.stop.stop_requested())) throw CancellationError();
    if (code != CURLE_OK) {
        throw HTTPClientError(code, errorText[0] != '\0' ? std::string(errorText.data()) : curl_easy_strerror(code));
    }

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status <= 0) throw VPNError::transport("Missing HTTP response.");

    HTTPResponse response{status, std::move(transfer.headers), std::move(transfer.body)};
    if (isRedirectStatus(status)) {
        if (auto next = impl_->delegate->refuseRedirect(response, request)) return perform(*next, limits);
    }
    return response;
}

URLSessionTransport::URLSessionTransport(std::shared_ptr<const HTTPSession> session) : session(std::move(session)) {}

HTTPResponse URLSessionTransport::send(const HTTPRequest& request) const {
    std::optional<URLComponents> url = URLComponents::parse(request.url);
    std::string scheme = url && url->scheme ? *url->scheme : std::string();
    for (char& c : scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (scheme != "https") throw VPNError::invalidConfiguration("HTTPS is required for control-plane credentials.");
    return session->perform(request, HTTPSession::Limits{requestTimeout, maximumResponseBytes});
}

}  // namespace quorlen
