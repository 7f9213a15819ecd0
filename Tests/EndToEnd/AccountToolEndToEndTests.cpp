/*
 * Drives the account tool as a child process: one JSON command per line goes in, and one JSON
 * reply with "ok", an optional "error" and a "state" view comes back. A test starts a tool, signs
 * in where it needs a session, then checks the replies and the requests that reached the control
 * plane. The plane outlives the single tests and its request log keeps growing, so tests take a
 * count before a step and compare the difference. A tool that is serving commands ends when its
 * input closes, so that step comes before waiting for its exit.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuorlenCore/Platform/JSON.h"
#include "Tests/EndToEnd/ToolProcess.h"
#include "Tests/Support/LocalControlPlane.h"
#include "Tests/Support/TemporaryFolder.h"

namespace quorlen {
namespace {

// Compared character for character with the tool's replies. This one is expected in "error", while
// the refresh text below is expected in the "message" member of "state"; one failed reply can
// carry both.
const std::string generic = "操作未完成，请检查账号、网络和节点签名配置后重试。";
const std::string refreshFailed = "刷新失败，请检查网络或重新登录。尚未确认的数据不可用于连接。";


// One local control plane for the suite; each test runs its own tool process against it.
class AccountToolEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        plane_ = new LocalControlPlane();
        plane_->start();
    }
    static void TearDownTestSuite() {
        delete plane_;
        plane_ = nullptr;
    }
    // Runs even when a failed ASSERT left the test early, so a fault or a changed node list cannot
    // leak into the next test. Only these four paths are cleared: a test that spoils another path
    // has to clear it itself.
    void TearDown() override {
        for (const char* path : {"/api/v1/me", "/api/v1/nodes", "/api/v1/routing/policy", "/api/v1/auth/login"}) {
            plane_->clearFault(path);
        }
        plane_->setNodes(LocalControlPlane::defaultNodes(plane_->latencyEndpoint()));
    }

    // An address that has no account yet on the suite's control plane.
    static std::string freshEmail(const std::string& prefix) {
        static int counter = 0;
        return prefix + "-" + std::to_string(++counter) + "@example.com";
    }

    LocalControlPlane& plane() { return *plane_; }

    std::unique_ptr<ToolProcess> startTool(const std::vector<std::string>& arguments = {}) {
        // SSL_CERT_FILE makes the child accept the plane's test certificate, and XDG_DATA_HOME
        // keeps its files in this test's own folder, away from those of the user who runs the
        // suite.
        return std::make_unique<ToolProcess>(
            arguments, std::map<std::string, std::string>{{"SSL_CERT_FILE", plane().caFilePath().string()},
                                                          {"XDG_DATA_HOME", data_.path().string()}});
    }

    std::string loginLine(const std::string& email = "user@example.com", const std::string& password = "password123",
                          const std::string& extra = "", std::optional<std::string> origin = std::nullopt) {
        JSONObject command;
        command.set("action", JSONValue("login"));
        command.set("origin", JSONValue(origin.value_or(plane().origin())));
        command.set("email", JSONValue(email));
        command.set("password", JSONValue(password));
        command.set("nodes_hmac_secret", JSONValue(plane().nodesSecret()));
        command.set("policy_hmac_secret", JSONValue(plane().policySecret()));
        std::string text = writeDefault(JSONValue(std::move(command)));
        // The extra text is raw JSON without a leading comma, put in just before the closing
        // brace: "register":false turns {...} into {...,"register":false}. This lets a test choose
        // between a bare value and a quoted one.
        if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
        return text;
    }

    // The reply to one line, parsed; fails the test when none comes.
    JSONValue exchange(ToolProcess& tool, const std::string& line) {
        std::optional<std::string> reply = tool.exchange(line);
        if (!reply) {
            ADD_FAILURE() << "no reply to: " << line.substr(0, 200);
            // The null value makes ok() false, so an ASSERT on ok() stops the test before it reads
            // members that are not there.
            return JSONValue();
        }
        // The raw text is kept because parsing hides how a string was escaped and in which order
        // the members came, and some tests check just that.
        last_ = *reply;
        return parseJSON(*reply);
    }

    static bool ok(const JSONValue& reply) { return reply.isObject() && reply.find("ok")->asBool(); }
    static std::string error(const JSONValue& reply) {
        const JSONValue* e = reply.find("error");
        return e ? e->asString() : std::string("(none)");
    }
    // Needs a reply that holds "state". Failure replies carry it too, so tests also use this after
    // an expected error. The reference points into the reply and must not outlive it.
    static const JSONValue& state(const JSONValue& reply) { return *reply.find("state"); }

    std::string last_;  // the raw text of the last reply

private:
    static inline LocalControlPlane* plane_ = nullptr;
    // Google Test builds a new fixture object for each test, so every test starts with an empty
    // data folder although the plane is shared.
    TemporaryFolder data_;
};

TEST_F(AccountToolEndToEnd, LoginRefreshesAndReturnsTheWholeView) {
    auto tool = startTool();
    // Requests of earlier tests are still in the log, so this count marks where the requests of
    // this tool begin.
    const std::size_t before = plane().receivedRequests().size();
    const JSONValue reply = exchange(*tool, loginLine());
    ASSERT_TRUE(ok(reply)) << last_;
    EXPECT_EQ(reply.find("error"), nullptr);
    const JSONValue& view = state(reply);
    EXPECT_EQ(view.find("user")->find("email")->asString(), "user@example.com");
    EXPECT_EQ(view.find("user")->find("display_name")->asString(), "测试用户");
    EXPECT_EQ(view.find("nodes")->asArray().size(), 4u);
    EXPECT_EQ(view.find("policy")->find("version")->asInt64(), 7);
    // Optional members are left out when they have no value, so a null pointer is expected here
    // and not a JSON null.
    EXPECT_EQ(view.find("policyNote"), nullptr);
    EXPECT_EQ(view.find("message"), nullptr);
    EXPECT_EQ(view.find("selectedID"), nullptr);
    // Checked in the raw text: the tool writes a slash as \/ and leaves non-ASCII characters
    // unescaped, and both details would be lost after parsing.
    EXPECT_NE(last_.find(R"("jp\/osaka-2")"), std::string::npos);
    EXPECT_NE(last_.find(R"("10.0.0.0\/8")"), std::string::npos);
    EXPECT_NE(last_.find("大阪 2"), std::string::npos);

    const std::vector<TestReceivedRequest> requests = plane().receivedRequests();
    // An ASSERT, because the lines below index up to before + 3. The order matters as well:
    // sign-in first, then profile, nodes and policy.
    ASSERT_EQ(requests.size() - before, 4u);
    EXPECT_EQ(requests[before].path, "/api/v1/auth/login");
    EXPECT_EQ(parseJSON(requests[before].body).find("device_name")->asString(), "Quorlen");
    EXPECT_EQ(requests[before + 1].path, "/api/v1/me");
    EXPECT_EQ(requests[before + 2].path, "/api/v1/nodes");
    EXPECT_EQ(requests[before + 3].path, "/api/v1/routing/policy");
    for (std::size_t i = before; i < requests.size(); ++i) {
        auto agent = requests[i].headers.find("User-Agent");
        ASSERT_NE(agent, requests[i].headers.end());
        EXPECT_EQ(agent->second, "Quorlen-Linux/0.2");
    }
    tool->closeInput();
    // Nothing may follow the one reply. The input is closed first because end of input is what
    // makes the tool finish.
    EXPECT_EQ(tool->readRest(), "");
    EXPECT_EQ(tool->wait(), 0);
}

TEST_F(AccountToolEndToEnd, RegisterThenSignIn) {
    auto tool = startTool();
    const std::size_t before = plane().requestsForPath("/api/v1/auth/register").size();
    const std::string email = freshEmail("new-user");
    // The switch is sent as the string "true", and the password is not ASCII, so it has to survive
    // the JSON round trip for the sign-in after the registration to work.
    const JSONValue reply = exchange(*tool, loginLine(email, "新密码新密码新密码", R"("register":"true")"));
    ASSERT_TRUE(ok(reply)) << last_;
    EXPECT_EQ(state(reply).find("user")->find("email")->asString(), email);
    const auto registers = plane().requestsForPath("/api/v1/auth/register");
    ASSERT_EQ(registers.size(), before + 1);
    EXPECT_EQ(parseJSON(registers.back().body).find("device_name")->asString(), "Quorlen");
    // The sign-in that follows a registration names another device than a plain sign-in, for which
    // the first test expects "Quorlen". The last logged login is the one this command caused.
    EXPECT_EQ(parseJSON(plane().requestsForPath("/api/v1/auth/login").back().body).find("device_name")->asString(), "macOS");
}

TEST_F(AccountToolEndToEnd, RegisterSwitchVariants) {
    auto tool = startTool();
    struct Case {
        std::string value;
        bool registers;
    };
    // The values are raw JSON, so "true" in quotes and a bare true are separate cases. Only the
    // string "1", the string "true" and the bare true register; other spellings and upper case
    // count as off, not as errors.
    const Case cases[] = {{R"("TRUE")", false}, {R"("yes")", false}, {R"("0")", false}, {"false", false},
                          {R"("1")", true},     {"true", true}};
    for (const Case& c : cases) {
        // Cases that do not register must use an account that exists, or the sign-in would fail
        // for a reason that has nothing to do with the switch.
        const std::string email = c.registers ? freshEmail("variant") : "user@example.com";
        const std::size_t before = plane().requestsForPath("/api/v1/auth/register").size();
        const JSONValue reply = exchange(*tool, loginLine(email, "password123", "\"register\":" + c.value));
        EXPECT_TRUE(ok(reply)) << c.value << ": " << last_;
        EXPECT_EQ(plane().requestsForPath("/api/v1/auth/register").size(), before + (c.registers ? 1 : 0)) << c.value;
    }
}

TEST_F(AccountToolEndToEnd, SelectAndLatency) {
    auto tool = startTool();
    ASSERT_TRUE(ok(exchange(*tool, loginLine())));

    JSONValue reply = exchange(*tool, R"({"action":"select","nodeID":"jp/osaka-2"})");
    ASSERT_TRUE(ok(reply)) << last_;
    EXPECT_EQ(state(reply).find("selectedID")->asString(), "jp/osaka-2");
    EXPECT_NE(last_.find(R"("selectedID":"jp\/osaka-2")"), std::string::npos);

    // A refused selection must leave the earlier one standing, hence the check that jp/osaka-2 is
    // still selected.
    reply = exchange(*tool, R"({"action":"select","nodeID":"us-offline-1"})");
    EXPECT_FALSE(ok(reply));
    EXPECT_EQ(error(reply), generic);
    EXPECT_EQ(state(reply).find("selectedID")->asString(), "jp/osaka-2");

    reply = exchange(*tool, R"({"action":"latency","node_id":"jp-tokyo-1"})");
    ASSERT_TRUE(ok(reply)) << last_;
    // Zero is allowed because a connection on the loopback address can take less than a
    // millisecond.
    EXPECT_GE(state(reply).find("latencies")->find("jp-tokyo-1")->asInt64(), 0);

    // Availability plays no part in measuring.
    reply = exchange(*tool, R"({"action":"latency","nodeID":"us-offline-1","node_id":"jp-tokyo-1"})");
    ASSERT_TRUE(ok(reply)) << last_;
    // Two entries prove that nodeID wins over node_id. jp-tokyo-1 was measured in the step before,
    // so if node_id had been used, the map would still hold one entry.
    EXPECT_EQ(state(reply).find("latencies")->asObject().size(), 2u);

    // A nodeID that is not a string is passed over and node_id is used: the error is the one for a
    // listed node without an address, not the one for an unknown node.
    reply = exchange(*tool, R"({"action":"latency","nodeID":7,"node_id":"sg-bare-1"})");
    EXPECT_EQ(error(reply), "节点没有可测速的地址");
    reply = exchange(*tool, R"({"action":"latency","nodeID":"nowhere"})");
    EXPECT_EQ(error(reply), "节点不在已验证列表中");
    // The same unknown node gives a specific error for latency but the generic one for select.
    reply = exchange(*tool, R"({"action":"select","nodeID":"nowhere"})");
    EXPECT_EQ(error(reply), generic);
}

TEST_F(AccountToolEndToEnd, LatencyOfANodeWhoseEndpointRefuses) {
    // A port that was just free: the connection is refused.
    int closedPort = 0;
    {
        // The inner block ends the listener's life before the tool runs, so nothing listens on the
        // port when the tool connects.
        LoopbackTCPListener gone;
        closedPort = gone.port();
    }
    // The list must be in place before the sign-in, because the refresh within the sign-in fetches
    // it. setNodes() replaces the whole list, so the new node is added to a copy of the defaults.
    JSONArray nodes = LocalControlPlane::defaultNodes(plane().latencyEndpoint());
    JSONObject refusing;
    refusing.set("id", JSONValue("refusing"));
    refusing.set("name", JSONValue("Refusing"));
    refusing.set("endpoint", JSONValue("127.0.0.1:" + std::to_string(closedPort)));
    nodes.push_back(JSONValue(std::move(refusing)));
    plane().setNodes(nodes);

    auto tool = startTool();
    ASSERT_TRUE(ok(exchange(*tool, loginLine())));
    const JSONValue reply = exchange(*tool, R"({"action":"latency","nodeID":"refusing"})");
    EXPECT_FALSE(ok(reply));
    EXPECT_EQ(error(reply), "测速失败");
}

TEST_F(AccountToolEndToEnd, LogoutThenRefresh) {
    auto tool = startTool();
    ASSERT_TRUE(ok(exchange(*tool, loginLine())));
    const std::size_t logouts = plane().requestsForPath("/api/v1/auth/logout").size();
    JSONValue reply = exchange(*tool, R"({"action":"logout"})");
    ASSERT_TRUE(ok(reply)) << last_;
    // The whole text is compared, so a leftover user, policy, selection or message would show, as
    // would a change in member order.
    EXPECT_EQ(last_, R"({"ok":true,"state":{"nodes":[],"latencies":{}}})");
    EXPECT_EQ(plane().requestsForPath("/api/v1/auth/logout").size(), logouts + 1);

    const std::size_t profiles = plane().requestsForPath("/api/v1/me").size();
    reply = exchange(*tool, R"({"action":"refresh"})");
    EXPECT_FALSE(ok(reply));
    EXPECT_EQ(error(reply), generic);
    EXPECT_EQ(state(reply).find("message")->asString(), refreshFailed);
    EXPECT_EQ(plane().requestsForPath("/api/v1/me").size(), profiles);  // nothing sent without a token

    reply = exchange(*tool, R"({"action":"latency","nodeID":"jp-tokyo-1"})");
    EXPECT_EQ(error(reply), "节点不在已验证列表中");  // the client exists, signed out
}

TEST_F(AccountToolEndToEnd, LineProtocolCases) {
    auto tool = startTool();
    // The head comes without its closing brace. The added member costs 10 characters around the
    // filler: 8 for the opening part and 2 for the closing quote and brace. With the head of 32
    // used here and 65535 bytes wanted, that leaves 65493 filler characters. The wanted size must
    // be at least the head plus 10, or the unsigned subtraction wraps.
    auto padded = [](const std::string& head, std::size_t bytes) {
        return head + R"(,"pad":")" + std::string(bytes - head.size() - 10, 'x') + "\"}";
    };
    const std::string before = R"({"action":"latency","nodeID":"x")";
    ASSERT_EQ(padded(before, 65535).size(), 65535u);

    // "Not signed in." shows that a line was parsed and its command run, while the generic text
    // shows that the line was refused earlier. The two padded lines pin the limit: 65535 bytes
    // pass and 65536 do not.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", generic},
        {"[]", generic},
        {"{}", generic},
        {"   ", generic},
        {"{\"action\":", generic},
        {"\"latency\"", generic},
        {R"({"action":" login"})", generic},
        {R"({"action":"Login"})", generic},
        {padded(before, 65535), "Not signed in."},
        {padded(before, 65536), generic},
        {R"({"action":"latency","nodeID":"a","node_id":"b"})", "Not signed in."},
    };
    for (const auto& [line, expected] : cases) {
        const JSONValue reply = exchange(*tool, line);
        EXPECT_FALSE(ok(reply)) << line.substr(0, 80);
        EXPECT_EQ(error(reply), expected) << line.substr(0, 80);
        EXPECT_EQ(writeDefault(state(reply)), R"({"nodes":[],"latencies":{}})");
    }

    // An over-long line of several megabytes is answered like any other bad line.
    ASSERT_TRUE(tool->write(std::string(8 * 1024 * 1024, '{') + "\n"));
    // Exactly one reply is due. A second one for the same line would be read as the answer to the
    // sign-in below and shift all later replies.
    std::optional<std::string> reply = tool->readLine();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(error(parseJSON(*reply)), generic);

    // Invalid UTF-8 inside a string becomes U+FFFD and the command still runs.
    ASSERT_TRUE(ok(exchange(*tool, loginLine())));
    const JSONValue bad = exchange(*tool, "{\"action\":\"latency\",\"nodeID\":\"jp-tokyo-1\xff\"}");
    EXPECT_EQ(error(bad), "节点不在已验证列表中");
    // The reply is gone at the end of this statement, so the next line parses last_ again to look
    // at the selection.
    ASSERT_TRUE(ok(exchange(*tool, R"({"action":"select","nodeID":"jp-tokyo-1","node_id":"jp/osaka-2"})")));
    EXPECT_EQ(state(parseJSON(last_)).find("selectedID")->asString(), "jp-tokyo-1");
}

TEST_F(AccountToolEndToEnd, CarriageReturnLineFeedAndALastLineWithoutLineFeed) {
    auto tool = startTool();
    // Both lines go in with one write. The first ends in CR LF, so the CR must not spoil the
    // command; the second has no line end and can only be taken as complete once the input closes.
    ASSERT_TRUE(tool->write(loginLine() + "\r\n" + R"({"action":"select","nodeID":"jp-tokyo-1"})"));
    std::optional<std::string> first = tool->readLine();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(ok(parseJSON(*first))) << *first;
    tool->closeInput();
    const std::string rest = tool->readRest();
    ASSERT_FALSE(rest.empty());
    // The reply is still ended by a line feed although its command was not.
    EXPECT_EQ(rest.back(), '\n');
    EXPECT_TRUE(ok(parseJSON(rest.substr(0, rest.size() - 1)))) << rest;
    EXPECT_EQ(tool->wait(), 0);
}

TEST_F(AccountToolEndToEnd, RefusedOriginKeepsThePreviousClient) {
    auto tool = startTool();
    ASSERT_TRUE(ok(exchange(*tool, loginLine())));
    ASSERT_TRUE(ok(exchange(*tool, R"({"action":"select","nodeID":"jp-tokyo-1"})")));
    const std::size_t sent = plane().receivedRequests().size();

    std::string http = plane().origin();
    // Replaces the six characters "https:" and leaves the host and port, so only the scheme
    // differs from an origin that works.
    http.replace(0, 6, "http:");
    for (const std::string& origin : {http, plane().origin() + "/api", plane().origin() + "/?"}) {
        const std::string line = loginLine("user@example.com", "password123", "", origin);
        const JSONValue reply = exchange(*tool, line);
        EXPECT_FALSE(ok(reply)) << line;
        EXPECT_EQ(error(reply), generic);
        // The refused origin is found before the client is replaced, so the earlier selection is
        // still there, and the refresh at the end shows that the earlier session still works too.
        EXPECT_EQ(state(reply).find("selectedID")->asString(), "jp-tokyo-1");
    }
    EXPECT_EQ(plane().receivedRequests().size(), sent);
    EXPECT_TRUE(ok(exchange(*tool, R"({"action":"refresh"})")));
}

TEST_F(AccountToolEndToEnd, StartUpArgumentsAreIgnoredUnlessExactlyTheOption) {
    // The option counts only with its exact spelling and exactly one value after it. The lists
    // with /nonexistent would end the tool with an error if they were taken as the option, as the
    // next test shows for a missing file.
    const std::vector<std::vector<std::string>> lists = {
        {}, {"--discovery"}, {"--Discovery", "/nonexistent"}, {"--discovery", "/nonexistent", "more"}, {"x"}};
    for (const auto& arguments : lists) {
        auto tool = startTool(arguments);
        EXPECT_TRUE(ok(exchange(*tool, loginLine())));
        tool->closeInput();
        EXPECT_EQ(tool->readErrors(), "");
        EXPECT_EQ(tool->wait(), 0);
    }
}

TEST_F(AccountToolEndToEnd, BadDiscoveryFileEndsTheToolWithTheOneErrorLine) {
    TemporaryFolder folder;
    const std::filesystem::path bad = folder.path() / "bad.json";
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // tool reads it.
    std::ofstream(bad) << R"({"deployment_id":"d"})";
    for (const std::string& path : {std::string("/nonexistent/discovery.json"), bad.string()}) {
        auto tool = startTool({"--discovery", path});
        // No reply is awaited, since the tool must end without serving the command; the empty rest
        // of its output confirms that.
        tool->send(R"({"action":"refresh"})");
        EXPECT_EQ(tool->readErrors(), "Invalid discovery configuration; refusing legacy fallback.\n");
        EXPECT_EQ(tool->readRest(), "");
        EXPECT_EQ(tool->wait(), 1);
    }
}

// With a discovery file the command's origin is never asked: the origins come only from signed
// documents, and a file that names no keys, URLs or channels gives none, so the sign-in fails
// before anything is sent.
TEST_F(AccountToolEndToEnd, LoginWithADiscoveryFileThatNamesNoDocumentsNeverAsksTheCommandsOrigin) {
    TemporaryFolder folder;
    const std::filesystem::path file = folder.path() / "discovery.json";
    // The empty keys and URLs are present, and that is enough for the file to be accepted at
    // start-up, unlike the file in the test above, which holds just a deployment ID.
    std::ofstream(file) << R"({"deployment_id":"local","public_keys":{},"metadata_public_keys":{},"bootstrap_urls":[]})";
    auto tool = startTool({"--discovery", file.string()});
    const std::size_t before = plane().receivedRequests().size();
    const JSONValue reply = exchange(*tool, loginLine());
    EXPECT_FALSE(ok(reply)) << last_;
    EXPECT_EQ(error(reply), generic);
    EXPECT_EQ(writeDefault(state(reply)), R"({"nodes":[],"latencies":{}})");
    EXPECT_EQ(plane().receivedRequests().size(), before);
    tool->closeInput();
    EXPECT_EQ(tool->readErrors(), "");
    EXPECT_EQ(tool->wait(), 0);
}

TEST_F(AccountToolEndToEnd, EndOfInputExitsWithoutOutput) {
    auto tool = startTool();
    tool->closeInput();
    EXPECT_EQ(tool->readRest(), "");
    EXPECT_EQ(tool->readErrors(), "");
    EXPECT_EQ(tool->wait(), 0);
}

TEST_F(AccountToolEndToEnd, ControlPlaneGarbageEndsInFailureReplies) {
    auto tool = startTool();
    // The sign-in itself succeeds and the refresh after it fails on the profile, yet the reply to
    // the login command as a whole is a failure. Each fault is cleared before the next one is set,
    // so a reply shows the effect of one fault only.
    plane().setFault("/api/v1/me", {200, "\x01\x02 not json \xff", "application/octet-stream"});
    JSONValue reply = exchange(*tool, loginLine());
    EXPECT_FALSE(ok(reply));
    EXPECT_EQ(state(reply).find("message")->asString(), refreshFailed);
    plane().clearFault("/api/v1/me");

    plane().setFault("/api/v1/nodes", {200, std::string(300000, '['), "application/json"});  // over the cap
    reply = exchange(*tool, R"({"action":"refresh"})");
    EXPECT_FALSE(ok(reply));
    // The profile is fetched before the nodes, so the user is known even though the node list was
    // refused.
    EXPECT_TRUE(state(reply).find("user")->isObject());
    EXPECT_EQ(state(reply).find("message")->asString(), refreshFailed);
    plane().clearFault("/api/v1/nodes");

    // A policy whose signature does not verify keeps the node list and sets the note.
    plane().setFault("/api/v1/routing/policy", {200, R"({"version":9,"signature":"00"})", "application/json"});
    reply = exchange(*tool, R"({"action":"refresh"})");
    EXPECT_TRUE(ok(reply)) << last_;
    EXPECT_EQ(state(reply).find("policyNote")->asString(), "路由策略校验未通过，节点列表仍可使用。");
    EXPECT_EQ(state(reply).find("nodes")->asArray().size(), 4u);
    plane().clearFault("/api/v1/routing/policy");

    plane().setFault("/api/v1/auth/login", {302, "", "text/plain"});
    reply = exchange(*tool, loginLine());
    EXPECT_FALSE(ok(reply));
    // A valid origin gives a new client before the sign-in is tried, so the failed sign-in leaves
    // an empty view. This differs from a refused origin, which keeps the old client.
    EXPECT_EQ(writeDefault(state(reply)), R"({"nodes":[],"latencies":{}})");  // the new client's view
    plane().clearFault("/api/v1/auth/login");

    EXPECT_TRUE(ok(exchange(*tool, loginLine())));
}

TEST_F(AccountToolEndToEnd, WrongSecretsOrPasswordFailCleanly) {
    auto tool = startTool();
    JSONValue reply = exchange(*tool, loginLine("user@example.com", "wrong-password"));
    EXPECT_FALSE(ok(reply));
    EXPECT_EQ(error(reply), generic);

    std::string wrongSecret = loginLine();
    // Swaps the secret inside the finished JSON line. The password stays right, so sign-in and
    // profile work and only the node list fails, which is why the user is present next to the
    // message.
    wrongSecret.replace(wrongSecret.find(plane().nodesSecret()), plane().nodesSecret().size(), "not-the-secret");
    reply = exchange(*tool, wrongSecret);
    EXPECT_FALSE(ok(reply));
    EXPECT_TRUE(state(reply).find("user")->isObject());
    EXPECT_EQ(state(reply).find("message")->asString(), refreshFailed);
}

TEST_F(AccountToolEndToEnd, UntrustedControlPlaneIsRefused) {
    LocalControlPlane::Options options;
    // This plane's certificate comes from an authority that is not in the CA file handed to the
    // tool.
    options.authority = std::make_shared<TestCertificateAuthority>("Untrusted Authority");
    LocalControlPlane untrusted(options);
    untrusted.start();
    auto tool = startTool();
    const JSONValue reply = exchange(*tool, loginLine("user@example.com", "password123", "", untrusted.origin()));
    EXPECT_FALSE(ok(reply));
    EXPECT_EQ(error(reply), generic);
    // The TLS handshake fails before any HTTP is sent, so the password never reaches this server.
    EXPECT_TRUE(untrusted.requestsForPath("/api/v1/auth/login").empty());
}

TEST_F(AccountToolEndToEnd, ClosedStandardOutputEndsCleanly) {
    auto tool = startTool();
    // With no reader left, writing a reply fails, and SIGPIPE would by default kill the process.
    // An exit code of 0 shows that the tool ends by itself. Commands are sent without exchange()
    // because no reply can be read.
    tool->closeOutput();
    tool->send(loginLine());
    tool->send(R"({"action":"refresh"})");
    tool->closeInput();
    EXPECT_EQ(tool->wait(), 0);
}

}  // namespace
}  // namespace quorlen
