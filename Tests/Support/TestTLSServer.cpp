#include "Tests/Support/TestTLSServer.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace quorlen {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test certificates: " + what); }

std::filesystem::path makeTemporaryFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, which afterwards holds the
    // real folder name.
    if (mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    return pattern;
}

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) fail("key generation");
    return key;
}

// The value is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context carries
// both certificates because the key identifier extensions are worked out from them.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) fail("extension");
    // X509_add_ext stores a copy, so the extension made here still has to be freed; -1 appends it
    // after the others.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for `key`, named `commonName`, signed by `issuerKey`; `issuer` none means self-signed.
Certificate newCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey, bool authority) {
    Certificate certificate(X509_new());
    if (!certificate) fail("X509_new");
    X509* cert = certificate.get();
    // The encoded version counts from zero: 2 means X.509 version 3, the one that allows
    // extensions.
    X509_set_version(cert, 2);

    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) fail("serial");
    // Clearing the top bit keeps the serial below 2^127, so it encodes as a positive integer in at
    // most 16 bytes. A first byte of 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert));
    BN_free(number);

    // Both times are offsets in seconds from now. Starting an hour back keeps the certificate
    // valid for a clock that runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // Clients find the signer by matching this name with the authority's subject, so it is copied
    // from there; a self-signed certificate repeats its own name.
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);

    X509* signer = issuer != nullptr ? issuer : cert;
    if (authority) {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
        // Clients match the host of the URL against these entries. The servers hand out URLs with
        // the bare address, which needs the IP entry; a DNS entry does not cover it.
        addExtension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    // The public key must already be set, as "hash" is computed from it. The authority identifier
    // below is read from the signer's subject identifier, and for a self-signed certificate the
    // signer is this one, so the subject identifier has to be added first.
    addExtension(cert, signer, NID_subject_key_identifier, "hash");
    addExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
    // Signing comes last because the signature covers every field and extension set above; a later
    // change would invalidate it.
    if (X509_sign(cert, issuerKey, EVP_sha256()) == 0) fail("signing");
    return certificate;
}

// Writes the certificate if one is given, otherwise the private key, unencrypted because no cipher
// is passed. An existing file is overwritten.
void writePEM(const std::filesystem::path& path, X509* certificate, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) throw std::system_error(errno, std::generic_category(), path.string());
    bool ok = certificate != nullptr ? PEM_write_X509(file, certificate) == 1
                                     : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose stands first in the condition so that the file is closed even after a failed write;
    // an error in its final flush counts as a failure too.
    ok = std::fclose(file) == 0 && ok;
    if (!ok) fail("writing " + path.string());
}

}  // namespace

// ---- TestCertificateAuthority ----------------------------------------------------------------

struct TestCertificateAuthority::Impl {
    std::filesystem::path folder;
    std::filesystem::path certificateFile;
    Key key;
    Certificate certificate;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName) : impl_(std::make_unique<Impl>()) {
    impl_->folder = makeTemporaryFolder("quorlen-test-ca-");
    impl_->key = newKey();
    // No issuer and its own key as signer make this certificate self-signed. Only the certificate
    // is written to disk; the authority's private key stays in memory.
    impl_->certificate = newCertificate(impl_->key.get(), commonName, nullptr, impl_->key.get(), true);
    impl_->certificateFile = impl_->folder / "authority.pem";
    writePEM(impl_->certificateFile, impl_->certificate.get(), nullptr);
}

TestCertificateAuthority::~TestCertificateAuthority() {
    std::error_code ignored;
    std::filesystem::remove_all(impl_->folder, ignored);
}

std::shared_ptr<const TestCertificateAuthority> TestCertificateAuthority::shared() {
    // A local static is initialised once even when several threads arrive together. It holds a
    // reference until normal process exit, so the PEM file outlives any single server.
    static const std::shared_ptr<const TestCertificateAuthority> authority =
        std::make_shared<TestCertificateAuthority>("Quorlen Shared Test Authority");
    return authority;
}

const std::filesystem::path& TestCertificateAuthority::certificateFile() const { return impl_->certificateFile; }

TestCertificateAuthority::ServerCertificate TestCertificateAuthority::issueServerCertificate(
    const std::filesystem::path& folder, const std::string& stem) const {
    // Each call makes a new key pair, so two servers never share one. Reusing a stem in the same
    // folder overwrites the earlier files.
    Key key = newKey();
    Certificate certificate = newCertificate(key.get(), "127.0.0.1", impl_->certificate.get(), impl_->key.get(), false);
    ServerCertificate out{folder / (stem + "-certificate.pem"), folder / (stem + "-key.pem")};
    writePEM(out.certificateFile, certificate.get(), nullptr);
    writePEM(out.keyFile, nullptr, key.get());
    return out;
}

void trustSharedTestAuthority() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The final 1 replaces a value that is already set. As the body runs once, a later change
        // to the variable is not undone by calling this again.
        setenv("SSL_CERT_FILE", TestCertificateAuthority::shared()->certificateFile().c_str(), 1);
    });
}

// ---- TestTLSServer ---------------------------------------------------------------------------

struct TestTLSServer::Counters {
    std::atomic<std::size_t> accepted{0};
    std::atomic<std::size_t> handshakes{0};
    // Lets start() tell a server that gave up from one that is not running yet.
    std::atomic<bool> listenEnded{false};
    // Guards requests and stopping. Each change to either is followed by a notify on changed,
    // which serves both kinds of wait.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<TestReceivedRequest> requests;
    bool stopping = false;
};

namespace {

// Counts accepted connections: cpp-httplib hands every accepted socket to its task queue.
class CountingTaskQueue final : public httplib::TaskQueue {
public:
    CountingTaskQueue(std::atomic<std::size_t>& accepted, std::size_t threads) : accepted_(accepted), pool_(threads) {}
    void enqueue(std::function<void()> work) override {
        // Counted before the pool takes the work, so connections that are still queued or whose
        // handshake later fails are included.
        accepted_.fetch_add(1);
        pool_.enqueue(std::move(work));
    }
    void shutdown() override { pool_.shutdown(); }

private:
    std::atomic<std::size_t>& accepted_;
    httplib::ThreadPool pool_;
};

// OpenSSL reports many state changes through this callback; only a finished handshake counts. The
// callback has no user pointer, so the counter travels in the context's app data.
void countHandshake(const SSL* ssl, int where, int) {
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
    auto* handshakes = static_cast<std::atomic<std::size_t>*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (handshakes != nullptr) handshakes->fetch_add(1);
}

}  // namespace

TestTLSServer::TestTLSServer() : TestTLSServer(Options{}) {}

TestTLSServer::TestTLSServer(Options options) : options_(std::move(options)), counters_(std::make_shared<Counters>()) {
    if (!options_.authority) options_.authority = TestCertificateAuthority::shared();
    folder_ = makeTemporaryFolder("quorlen-test-server-");
    caFile_ = options_.authority->certificateFile();
    auto leaf = options_.authority->issueServerCertificate(folder_, "server");
    server_ = std::make_unique<httplib::SSLServer>(leaf.certificateFile.c_str(), leaf.keyFile.c_str());
    if (!server_->is_valid()) throw std::runtime_error("TestTLSServer: the TLS context could not be set up");
    // The context keeps a bare pointer to the counter. It stays valid because counters_ is
    // declared before server_ and is therefore destroyed after it.
    SSL_CTX_set_app_data(server_->ssl_context(), &counters_->handshakes);
    SSL_CTX_set_info_callback(server_->ssl_context(), &countHandshake);
    // cpp-httplib takes ownership of the queue it is given. A kept-alive connection occupies one
    // of the 8 threads until it ends, so a ninth one at the same time is counted but waits.
    server_->new_task_queue = [counters = counters_] { return new CountingTaskQueue(counters->accepted, 8); };
    // The server closes a connection after this many requests, and the client's reconnect would
    // then raise the accepted count.
    server_->set_keep_alive_max_count(1000);
    server_->set_keep_alive_timeout(options_.keepAliveTimeoutSeconds);
}

TestTLSServer::~TestTLSServer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void TestTLSServer::record(const httplib::Request& request) {
    // Copied because the request belongs to cpp-httplib and lasts only for the handler call.
    TestReceivedRequest copy{request.method, request.target, request.path, request.headers, request.body, request.remote_port};
    std::lock_guard lock(counters_->mutex);
    counters_->requests.push_back(std::move(copy));
    counters_->changed.notify_all();
}

// Recording happens in this wrapper, so a request that matches no registered pattern is answered
// by cpp-httplib and does not show up among the received requests.
TestTLSServer::Handler TestTLSServer::recording(Handler handler) {
    return [this, handler = std::move(handler)](const httplib::Request& request, httplib::Response& response) {
        record(request);
        handler(request, response);
    };
}

void TestTLSServer::get(const std::string& pattern, Handler handler) { server_->Get(pattern, recording(std::move(handler))); }

void TestTLSServer::post(const std::string& pattern, Handler handler) { server_->Post(pattern, recording(std::move(handler))); }

void TestTLSServer::start() {
    // started_ is never reset, so a call after stop() also returns here: a stopped server cannot
    // be started again.
    if (started_) return;
    // Binding on the calling thread makes the port known, and a failure throwable, before the
    // serving thread exists.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("TestTLSServer: cannot bind 127.0.0.1");
    started_ = true;
    thread_ = std::thread([server = server_.get(), counters = counters_] {
        server->listen_after_bind();
        counters->listenEnded = true;
    });
    // stop() only works once the accept loop runs.
    while (!server_->is_running() && !counters_->listenEnded) std::this_thread::yield();
    // The loop above ended because listening returned. The thread must be joined before the throw,
    // since destroying a joinable std::thread terminates the process; stopped_ then turns a later
    // stop() into a no-op.
    if (!server_->is_running()) {
        thread_.join();
        stopped_ = true;
        throw std::runtime_error("TestTLSServer: the server did not start");
    }
}

void TestTLSServer::stop() {
    if (!started_ || stopped_) return;
    stopped_ = true;
    {
        // The flag is set under the mutex so that a handler between testing it and going to sleep
        // cannot miss the wake-up. This precedes the server's own stop, as joining waits for
        // running handlers, and one in waitUntilStopping would otherwise hold it for its full
        // limit.
        std::lock_guard lock(counters_->mutex);
        counters_->stopping = true;
    }
    counters_->changed.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

int TestTLSServer::port() const { return port_; }

std::string TestTLSServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string TestTLSServer::url(const std::string& path) const { return origin() + path; }

std::filesystem::path TestTLSServer::caFilePath() const { return caFile_; }

std::size_t TestTLSServer::acceptedConnections() const { return counters_->accepted.load(); }

std::size_t TestTLSServer::tlsHandshakes() const { return counters_->handshakes.load(); }

std::vector<TestReceivedRequest> TestTLSServer::receivedRequests() const {
    std::lock_guard lock(counters_->mutex);
    // Returns a copy, so the caller can go through it while further requests arrive.
    return counters_->requests;
}

std::size_t TestTLSServer::requestCount() const {
    std::lock_guard lock(counters_->mutex);
    return counters_->requests.size();
}

bool TestTLSServer::waitUntilStopping(std::chrono::milliseconds limit) const {
    std::unique_lock lock(counters_->mutex);
    return counters_->changed.wait_for(lock, limit, [&] { return counters_->stopping; });
}

bool TestTLSServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(counters_->mutex);
    // Counts from the construction of the server, not from this call: after 3 requests, waiting
    // for 3 returns at once and waiting for 4 returns on the next one.
    return counters_->changed.wait_for(lock, limit, [&] { return counters_->requests.size() >= count; });
}

httplib::SSLServer& TestTLSServer::server() { return *server_; }

// ---- RawTLSServer ----------------------------------------------------------------------------

struct RawTLSServer::Impl {
    // The serving thread reads this map without a lock, which works because it is filled before
    // the thread starts and not changed afterwards.
    std::map<std::string, std::string> answers;
    std::filesystem::path folder;
    SSL_CTX* context = nullptr;
    int listener = -1;
    int wake[2] = {-1, -1};  // written to on stop
    int port = -1;
    std::thread thread;

    // Cleanup sits here so that it also runs when the RawTLSServer constructor throws half-way.
    // Descriptors not yet opened are still -1, the thread is not joinable and SSL_CTX_free accepts
    // null.
    ~Impl() {
        if (thread.joinable()) {
            const char stop = 's';
            (void)!write(wake[1], &stop, 1);
            thread.join();
        }
        // Closed only after the join, because the thread polls these descriptors and a closed
        // number could be reused for something else.
        for (int fd : {listener, wake[0], wake[1]}) {
            if (fd >= 0) close(fd);
        }
        SSL_CTX_free(context);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    void serve() {
        for (;;) {
            pollfd watched[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Tested before the listener, so stopping wins over a connection that is already
            // pending. The byte is left unread, as the loop ends here.
            if (watched[1].revents != 0) return;
            const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            answer(connection);
            close(connection);
        }
    }

    void answer(int connection) {
        // A client that stops talking must not hold the server (and its stop) for long.
        timeval limit{10, 0};
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(context);
        if (ssl == nullptr) return;
        SSL_set_fd(ssl, connection);
        std::string head;
        if (SSL_accept(ssl) == 1) {
            char buffer[4096];
            // Stops at the blank line that ends the head, or once 64 KiB have come in. Body bytes
            // that arrive in the same read are ignored.
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                const int got = SSL_read(ssl, buffer, sizeof buffer);
                if (got <= 0) break;
                head.append(buffer, static_cast<std::size_t>(got));
            }
        }
        // "GET /path?query HTTP/1.1"
        const std::size_t start = head.find(' ');
        // For "GET /a?x=1 HTTP/1.1" start is 3 and end is 6, so the key is the 2 characters "/a".
        // A failed handshake leaves head empty; npos then carries over to end and nothing is
        // written.
        const std::size_t end = start == std::string::npos ? start : head.find_first_of(" ?", start + 1);
        if (end != std::string::npos) {
            auto found = answers.find(head.substr(start + 1, end - start - 1));
            if (found != answers.end()) {
                std::size_t written = 0;
                while (written < found->second.size()) {
                    const int sent = SSL_write(ssl, found->second.data() + written,
                                               static_cast<int>(found->second.size() - written));
                    if (sent <= 0) break;
                    written += static_cast<std::size_t>(sent);
                }
                // Sends the TLS close notice without waiting for the client's, so an answer that
                // gives no length ends cleanly rather than looking cut off.
                SSL_shutdown(ssl);
            }
        }
        SSL_free(ssl);
    }
};

RawTLSServer::RawTLSServer(std::map<std::string, std::string> answers) : impl_(std::make_unique<Impl>()) {
    impl_->answers = std::move(answers);
    impl_->folder = makeTemporaryFolder("quorlen-raw-server-");
    auto leaf = TestCertificateAuthority::shared()->issueServerCertificate(impl_->folder, "server");
    impl_->context = SSL_CTX_new(TLS_server_method());
    if (impl_->context == nullptr || SSL_CTX_use_certificate_file(impl_->context, leaf.certificateFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->context, leaf.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("RawTLSServer: the TLS context could not be set up");
    }
    if (pipe2(impl_->wake, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    impl_->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl_->listener < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at zero, so the system picks a free one; getsockname then writes the real
    // port back into address.
    socklen_t length = sizeof address;
    if (bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(impl_->listener, 16) != 0 ||
        getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::system_error(errno, std::generic_category(), "RawTLSServer: cannot listen on 127.0.0.1");
    }
    impl_->port = ntohs(address.sin_port);
    // Started last, since the thread uses the answers, context, listener and pipe at once and
    // without a lock.
    impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

// Defined here because unique_ptr needs the complete Impl to delete it; its destructor wakes and
// joins the thread. A client that stalls in mid-request can delay that until the socket timeouts
// expire.
RawTLSServer::~RawTLSServer() = default;

std::string RawTLSServer::url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(impl_->port) + path; }

}  // namespace quorlen
