/*
 * Drives the account tool through its command loop and its main function, feeding JSON lines in
 * and checking the JSON replies, the requests sent and the exit status. The fixture puts a stubbed
 * transport and a fixed latency probe under every client the tool builds, so a test can count
 * requests across several logins. Most cases log in first, since the login fills the view of two
 * nodes that later replies are compared with. The remaining cases check the choice of error text
 * and how start-up treats its arguments and the discovery file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "QuorlenAccount/AccountTool.h"
#include "QuorlenCore/HTTP/MockHTTPTransport.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/JSON.h"
#include "QuorlenCore/Platform/Task.h"
#include "Tests/Support/LocalControlPlane.h"
#include "Tests/Support/ScriptedLatencyProbe.h"

namespace quorlen {
namespace {

const std::string generic = std::string(genericFailureMessage);
constexpr const char* origin = "https://cp.test";

// Replies keep the order of the commands, so the tests pair replies[i] with the i-th input line.
std::vector<JSONValue> replyLines(const std::string& output) {
    std::vector<JSONValue> replies;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) replies.push_back(parseJSON(line));
    return replies;
}

// The extra text is spliced in just before the closing brace, so it must bring its own leading
// comma, as in ,"register":"1".
std::string loginLine(const std::string& extra = "") {
    return std::string(R"({"action":"login","origin":")") + origin +
           R"(","email":"a@example.com","password":"password123","secret":"node-secret","policySecret":"policy-secret")" +
           extra + "}";
}

// The tool over a scripted control plane and a scripted probe; every client it builds shares them.
class AccountToolTest : public ::testing::Test {
protected:
    // Stubs one good answer for each path a login, refresh or logout asks for. Tests override
    // single stubs later, as the 401 login does.
    void SetUp() override {
        transport->setStub("/api/v1/auth/login", {200, R"({"access_token":"tok"})", {}});
        transport->setStub("/api/v1/auth/register", {201, "{}", {}});
        transport->setStub("/api/v1/auth/logout", {204, "", {}});
        transport->setStub("/api/v1/me", {200, R"({"id":"u/1","email":"a@example.com","display_name":"测试"})", {}});
        JSONArray nodes;
        // The slash in the ID is deliberate test data: it has to survive as a JSON key in
        // "latencies" and comes out escaped in the raw reply text.
        nodes.push_back(Node("jp/1", "东京", "JP", "Tokyo", 0.1, std::nullopt, std::nullopt, "127.0.0.1:9").encodeJSON());
        Node off("off", "Off", "US", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "127.0.0.1:9");
        // An offline node stays in the list, which is why a signed-in view counts two nodes, but
        // selecting it fails.
        off.online = false;
        nodes.push_back(off.encodeJSON());
        // The secrets here must equal the ones loginLine() sends. With a different node secret the
        // list is rejected and the login reply fails.
        transport->setStub("/api/v1/nodes", {200, LocalControlPlane::nodeListAnswer(nodes, "node-secret"), {}});
        transport->setStub("/api/v1/routing/policy", {200, LocalControlPlane::policyAnswer(4, "policy-secret"), {}});
    }

    AccountTool::Environment environment() {
        AccountTool::Environment env;
        // The lambdas hold shared pointers and hand out the same object on each call, so the
        // request log goes on when a login replaces the client.
        env.makeTransport = [t = transport] { return t; };
        env.makeLatency = [p = probe] { return p; };
        return env;
    }

    // Runs the lines through a fresh tool's command loop and returns the parsed replies.
    std::vector<JSONValue> run(const std::string& input) {
        AccountTool tool(std::nullopt, environment());
        return run(tool, input);
    }
    // The tool belongs to the caller, so its client and view carry over from one call to the next.
    // Reaching the end of the input ends the loop with status 0.
    std::vector<JSONValue> run(AccountTool& tool, const std::string& input) {
        std::istringstream in(input);
        std::ostringstream out;
        EXPECT_EQ(tool.runCommandLoop(in, out), 0);
        return replyLines(out.str());
    }

    std::shared_ptr<MockHTTPTransport> transport = std::make_shared<MockHTTPTransport>();
    // The 7 is the measurement that the latency test expects back under "latencies".
    std::shared_ptr<ScriptedLatencyProbe> probe = std::make_shared<ScriptedLatencyProbe>(7);
};

// Compares the whole serialized state, so a leftover user, policy, selection or message makes it
// false as well as a leftover node.
bool isEmptyView(const JSONValue& reply) {
    return writeDefault(*reply.find("state")) == R"({"nodes":[],"latencies":{}})";
}

// Without a client, "latency" answers with a text of its own, while refresh, select and logout
// give the generic one. The empty request log shows that none of the four reached the transport.
TEST_F(AccountToolTest, CommandsBeforeAnyLoginFailOnTheEmptyView) {
    const auto replies = run("{\"action\":\"refresh\"}\n{\"action\":\"select\",\"nodeID\":\"jp/1\"}\n"
                             "{\"action\":\"logout\"}\n{\"action\":\"latency\",\"nodeID\":\"jp/1\"}\n");
    ASSERT_EQ(replies.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(replies[i].find("ok")->asBool());
        EXPECT_TRUE(isEmptyView(replies[i]));
        EXPECT_EQ(replies[i].find("error")->asString(), generic);
    }
    EXPECT_EQ(replies[3].find("error")->asString(), "Not signed in.");
    EXPECT_TRUE(transport->requests().empty());
}

TEST_F(AccountToolTest, BadLinesGetTheGenericTextAndTheCurrentView) {
    // Appending '\0' to a std::string keeps the byte; a plain C string literal would be cut there
    // when converted, and the line would turn into a valid command.
    const std::string lines[] = {
        "", "   ", "{}", "[]", "\"login\"", "17", "{not json", R"({"action":" login"})", R"({"action":"Login"})",
        R"({"action":"LATENCY"})", R"(["latency"])", R"({"action":"latency",)",
        // Commands that would succeed, followed by a NUL byte: the whole line is the command.
        std::string(R"({"action":"refresh"})") + '\0' + "junk", std::string(R"({"action":"latency","nodeID":"jp/1"})") + '\0',
    };
    // The login comes first so that there is a view to preserve. It also shifts the numbering:
    // replies[i] answers lines[i - 1].
    std::string input = loginLine() + "\n";
    for (const std::string& line : lines) input += line + "\n";
    const auto replies = run(input);
    ASSERT_EQ(replies.size(), std::size(lines) + 1);
    ASSERT_TRUE(replies[0].find("ok")->asBool());
    for (std::size_t i = 1; i < replies.size(); ++i) {
        EXPECT_FALSE(replies[i].find("ok")->asBool()) << lines[i - 1];
        ASSERT_NE(replies[i].find("error"), nullptr) << lines[i - 1];
        EXPECT_EQ(replies[i].find("error")->asString(), generic) << lines[i - 1];
        // Two nodes mean that the bad line left the view from the login untouched.
        EXPECT_EQ(replies[i].find("state")->find("nodes")->asArray().size(), 2u) << lines[i - 1];
    }
}

// Walks one session in order, and each step leans on the state left by those before it. Replies 0
// to 2 succeed, 3 to 5 fail without ending the session, 6 signs out and 7 shows that refresh no
// longer works.
TEST_F(AccountToolTest, LoginSelectLatencyLogoutThenRefresh) {
    const auto replies = run(loginLine() + "\n" + R"({"action":"select","nodeID":"jp/1"})" + "\n" +
                             R"({"action":"latency","node_id":"jp/1"})" + "\n" + R"({"action":"select","nodeID":"off"})" +
                             "\n" + R"({"action":"latency","nodeID":"nope"})" + "\n" + R"({"action":"select","nodeID":"nope"})" +
                             "\n" + R"({"action":"logout"})" + "\n" + R"({"action":"refresh"})" + "\n");
    ASSERT_EQ(replies.size(), 8u);
    const JSONValue& login = replies[0];
    EXPECT_TRUE(login.find("ok")->asBool());
    EXPECT_EQ(login.find("error"), nullptr);
    EXPECT_EQ(login.find("state")->find("user")->find("id")->asString(), "u/1");
    EXPECT_EQ(login.find("state")->find("policy")->find("version")->asInt64(), 4);

    EXPECT_EQ(replies[1].find("state")->find("selectedID")->asString(), "jp/1");
    EXPECT_EQ(replies[2].find("state")->find("latencies")->find("jp/1")->asInt64(), 7);
    EXPECT_EQ(probe->measured().at(0), (EndpointAddress{"127.0.0.1", 9}));

    EXPECT_FALSE(replies[3].find("ok")->asBool());  // offline node
    EXPECT_EQ(replies[3].find("error")->asString(), generic);
    // A failed select keeps the earlier selection instead of clearing it.
    EXPECT_EQ(replies[3].find("state")->find("selectedID")->asString(), "jp/1");
    // An unknown node shows its specific text only for "latency".
    EXPECT_EQ(replies[4].find("error")->asString(), "节点不在已验证列表中");
    EXPECT_EQ(replies[5].find("error")->asString(), generic);  // the same case in "select"

    EXPECT_TRUE(replies[6].find("ok")->asBool());
    EXPECT_TRUE(isEmptyView(replies[6]));
    EXPECT_FALSE(replies[7].find("ok")->asBool());
    // A refresh that fails after logout puts its explanation into the state as well, so this view
    // is no longer the bare empty one that reply 6 had.
    EXPECT_EQ(replies[7].find("state")->find("message")->asString(),
              "刷新失败，请检查网络或重新登录。尚未确认的数据不可用于连接。");
    EXPECT_EQ(transport->requestsForPath("/api/v1/auth/logout").size(), 1u);
}

// An origin is checked before anything is replaced. Each refused text must leave the client
// pointer, the node list and the request count as they were.
TEST_F(AccountToolTest, RefusedOriginKeepsThePreviousClientAndSendsNothing) {
    AccountTool tool(std::nullopt, environment());
    ASSERT_TRUE(run(tool, loginLine() + "\n").at(0).find("ok")->asBool());
    const auto previous = tool.currentClient();
    // Counted after the good login, so that only requests caused by the refused ones would change
    // the number.
    const std::size_t sent = transport->requests().size();

    const std::string refused[] = {
        "http://cp.test", "https://cp.test/api", "HTTPS://cp.test", "https://cp.test?x=1", "https://cp.test#",
        "https://user@cp.test", "https://cp .test", "https://cp.test\\", "https://", "", "cp.test", "https://cp.test/?",
    };
    for (const std::string& text : refused) {
        // Built as a JSON object and not by joining strings, so that the writer escapes texts such
        // as the one ending in a backslash. Otherwise the line could fail as bad JSON before the
        // origin is looked at.
        JSONObject command;
        command.set("action", JSONValue("login"));
        command.set("origin", JSONValue(text));
        command.set("email", JSONValue("a@example.com"));
        command.set("password", JSONValue("password123"));
        const auto replies = run(tool, writeDefault(JSONValue(command)) + "\n");
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_FALSE(replies[0].find("ok")->asBool()) << text;
        EXPECT_EQ(replies[0].find("error")->asString(), generic);
        EXPECT_EQ(replies[0].find("state")->find("nodes")->asArray().size(), 2u) << text;  // previous view
        EXPECT_EQ(tool.currentClient(), previous) << text;
    }
    // An origin given as a number counts as absent: refused too.
    EXPECT_FALSE(run(tool, R"({"action":"login","origin":5,"email":"a@b","password":"password123"})" "\n")
                     .at(0).find("ok")->asBool());
    // Checked again after the loop to cover the numeric origin too.
    EXPECT_EQ(tool.currentClient(), previous);
    EXPECT_EQ(transport->requests().size(), sent);
}

// The counterpart to a refused origin: once the origin passes, the old client is gone even if the
// sign-in then fails. The origin with a trailing slash is accepted, and the missing password is
// what makes the command fail.
TEST_F(AccountToolTest, AcceptedOriginReplacesTheClientEvenWhenSignInFails) {
    AccountTool tool(std::nullopt, environment());
    run(tool, loginLine() + "\n");
    const auto previous = tool.currentClient();
    const std::size_t sent = transport->requests().size();

    const auto replies = run(tool, std::string(R"({"action":"login","origin":"https://cp.test/","email":"a@example.com"})") + "\n");
    EXPECT_FALSE(replies.at(0).find("ok")->asBool());
    EXPECT_TRUE(isEmptyView(replies[0]));
    // The previous pointer is still held here, so the new client cannot reuse its address and
    // compare equal by chance.
    EXPECT_NE(tool.currentClient(), previous);
    EXPECT_EQ(transport->requests().size(), sent);  // no password: nothing sent
}

TEST_F(AccountToolTest, SecondLoginStartsFromAnEmptyTokenStoreWithoutSigningOut) {
    AccountTool tool(std::nullopt, environment());
    // The second line registers and then signs in, hence one register request but two login
    // requests in total.
    run(tool, loginLine() + "\n" + loginLine(R"(,"register":"1")") + "\n");
    EXPECT_TRUE(transport->requestsForPath("/api/v1/auth/logout").empty());
    EXPECT_EQ(transport->requestsForPath("/api/v1/auth/register").size(), 1u);
    EXPECT_EQ(transport->requestsForPath("/api/v1/auth/login").size(), 2u);

    // A failed login with a fresh client: the new client holds no token, so refresh cannot send.
    transport->setStub("/api/v1/auth/login", {401, "{}", {}});
    // The login is now answered with 401, so the refresh that follows runs on a client without a
    // token.
    const auto replies = run(tool, loginLine() + "\n" + R"({"action":"refresh"})" + "\n");
    EXPECT_FALSE(replies.at(1).find("ok")->asBool());
    // The two requests come from the two successful logins above. A token left over from the
    // earlier client would make it three.
    EXPECT_EQ(transport->requestsForPath("/api/v1/me").size(), 2u);  // none for the last refresh
}

// A wrong value under the alias "nodes_hmac_secret" is enough to fail the login, which shows that
// the alias is read. The sign-in itself passes, and the failure appears when the node list is
// checked.
TEST_F(AccountToolTest, SecretsFromTheirAliasesSignTheRequests) {
    // Wrong secrets: the node list's signature check fails, so the login reply fails.
    const auto replies = run(std::string(R"({"action":"login","origin":"https://cp.test","email":"a@example.com",)")
                             + R"("password":"password123","nodes_hmac_secret":"wrong"})" + "\n");
    EXPECT_FALSE(replies.at(0).find("ok")->asBool());
    EXPECT_EQ(replies[0].find("state")->find("message")->asString(),
              "刷新失败，请检查网络或重新登录。尚未确认的数据不可用于连接。");
    const auto nodeRequests = transport->requestsForPath("/api/v1/nodes");
    // The list was requested once, so the failure lies in checking the answer and not in sending
    // the request.
    ASSERT_EQ(nodeRequests.size(), 1u);
    EXPECT_EQ(nodeRequests[0].headers.count("X-Signature"), 1u);
    EXPECT_EQ(nodeRequests[0].headers.at("User-Agent"), "Quorlen-Linux/0.2");
}

TEST_F(AccountToolTest, RepliesAreCompactLinesWithEscapedSlashesAndRawUTF8) {
    AccountTool tool(std::nullopt, environment());
    // Mixes a CRLF ending with a last line that has none; both must be answered.
    std::istringstream in(loginLine() + "\r\n" + R"({"action":"select","nodeID":"jp/1"})");  // last line unterminated
    std::ostringstream out;
    tool.runCommandLoop(in, out);
    const std::string text = out.str();
    // Two commands give two line feeds, so a reply ends in a line feed even when its command did
    // not.
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find(R"("id":"jp\/1")"), std::string::npos);
    EXPECT_NE(text.find(R"("10.0.0.0\/8")"), std::string::npos);
    EXPECT_NE(text.find("东京"), std::string::npos);
    // Holds only because no text in the fixture contains a space; a node name with one would break
    // this check without any change in the writer.
    EXPECT_EQ(text.find(' '), std::string::npos);
    // The nodes are built with several empty optionals, and those must be left out rather than
    // written as null.
    EXPECT_EQ(text.find("null"), std::string::npos);
    // rfind with position 0 can match only at the start, so this tests the prefix and with it the
    // key order "ok" before "state".
    EXPECT_EQ(text.rfind(R"({"ok":true,"state":{)", 0), 0u);
}

TEST_F(AccountToolTest, LinesAtAndOverTheSizeLimit) {
    auto padded = [](std::size_t bytes) {
        const std::string head = R"({"action":"latency","nodeID":"nope","pad":")";
        // The 2 stands for the closing quote and brace. The head is 43 bytes, so 65535 bytes in
        // total take 65490 letters of padding.
        return head + std::string(bytes - head.size() - 2, 'p') + "\"}";
    };
    // The three sizes are the limit itself, one byte more, and a full mebibyte. The error text
    // tells them apart: "Not signed in." can only come from a command that was parsed and carried
    // out.
    const auto replies = run(padded(65535) + "\n" + padded(65536) + "\n" + padded(1 << 20) + "\n");
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].find("error")->asString(), "Not signed in.");  // carried out
    EXPECT_EQ(replies[1].find("error")->asString(), generic);          // refused unread
    EXPECT_EQ(replies[2].find("error")->asString(), generic);
}

TEST_F(AccountToolTest, ArbitraryBytesAlwaysGetOneReplyPerLine) {
    // A fixed seed repeats the same lines on each run, so a failure can be reproduced.
    std::mt19937 random(20240601);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 300);
    const std::string fragments[] = {R"({"action":"latency","nodeID":)", R"({"action":"login","origin":"https://cp.test")",
                                     "\xff\xfe", "\\u0000", "{", "[", "\"", "\r"};
    std::string input;
    const int lines = 300;
    for (int i = 0; i < lines; ++i) {
        // Cycles through the eight beginnings, so that some lines get past the first characters of
        // a JSON text before the random bytes start.
        std::string line = fragments[static_cast<std::size_t>(i) % std::size(fragments)];
        const int n = length(random);
        for (int k = 0; k < n; ++k) {
            char c = static_cast<char>(byte(random));
            // A line feed inside the random part would split the line in two and upset the count
            // of replies.
            if (c != '\n') line.push_back(c);
        }
        input += line + "\n";
    }
    AccountTool tool(std::nullopt, environment());
    std::istringstream in(input);
    std::ostringstream out;
    tool.runCommandLoop(in, out);
    const auto replies = replyLines(out.str());
    // Neither an empty-looking line nor one with NUL or "\r" bytes may be dropped or answered
    // twice.
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(lines));
    for (const JSONValue& reply : replies) EXPECT_FALSE(reply.find("ok")->asBool());
}

// The error's own text is shown only if three things hold: the action is exactly "latency", the
// error is a VPNError, and its description is not empty. The cases break one condition or more at
// a time, "Latency" failing on its capital letter.
TEST(FailureMessage, OnlyALatencyVPNErrorWithADescriptionShowsItsOwnText) {
    struct Case {
        const char* action;
        // An exception_ptr keeps the thrown type, so one table can hold unrelated error classes.
        std::exception_ptr error;
        std::string expected;
    };
    const Case cases[] = {
        {"latency", std::make_exception_ptr(VPNError::transport("测速超时")), "测速超时"},
        {"latency", std::make_exception_ptr(VPNError::httpStatus(502)), "HTTP 502"},
        {"latency", std::make_exception_ptr(VPNError::transport("")), generic},
        {"latency", std::make_exception_ptr(CancellationError()), generic},
        {"latency", std::make_exception_ptr(std::runtime_error("boom")), generic},
        {"select", std::make_exception_ptr(VPNError::invalidConfiguration("节点不可用，请刷新列表")), generic},
        {"Latency", std::make_exception_ptr(VPNError::transport("测速失败")), generic},
        {"", std::make_exception_ptr(VPNError::invalidConfiguration("Input too large")), generic},
    };
    for (const Case& c : cases) EXPECT_EQ(failureMessage(c.action, c.error), c.expected) << c.action;
}

// ---- Start-up -------------------------------------------------------------------------------------

class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& contents) {
        // The process ID separates test programs running at the same time, and the counter
        // separates files within one process.
        path_ = std::filesystem::temp_directory_path() / ("quorlen-discovery-" + std::to_string(::getpid()) + "-" +
                                                          std::to_string(counter_++) + ".json");
        // The stream is a temporary that closes at the end of this statement, so the contents are
        // on file before the constructor returns.
        std::ofstream(path_) << contents;
    }
    ~TemporaryFile() { std::filesystem::remove(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    // Shared by the instances, so two files alive in one test get different names, for example
    // ending in -0 and -1.
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

// A discovery file that was asked for but cannot be used stops the tool; it does not go on without
// one.
TEST(AccountToolMain, BadDiscoveryFileEndsWithStatusOneBeforeReadingInput) {
    TemporaryFile notJSON("{");
    TemporaryFile missingKeys(R"({"deployment_id":"d","public_keys":{}})");
    // In order: no such file, broken JSON, JSON without two of the keys used in the valid file, an
    // empty path, and a directory.
    const std::string paths[] = {"/nonexistent/discovery.json", notJSON.path().string(), missingKeys.path().string(),
                                 "", std::filesystem::temp_directory_path().string()};
    for (const std::string& path : paths) {
        std::istringstream in("{\"action\":\"refresh\"}\n");
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(accountToolMain({"--discovery", path}, in, out, err), 1) << path;
        EXPECT_EQ(err.str(), "Invalid discovery configuration; refusing legacy fallback.\n");
        // 58 characters and the line feed.
        EXPECT_EQ(err.str().size(), 59u);
        EXPECT_EQ(out.str(), "");
        // tellg would give -1 if the stream had been read to its end, and a positive offset after
        // a partial read.
        EXPECT_EQ(in.tellg(), 0) << "input was read";
    }
}

// The option counts only as exactly two arguments with "--discovery" first and in lower case. In
// the other lists even a path that does not exist does no harm, because it is not opened.
TEST(AccountToolMain, OtherArgumentListsAreIgnored) {
    const std::vector<std::vector<std::string>> lists = {
        {}, {"--discovery"}, {"--discovery", "/nonexistent", "extra"}, {"--Discovery", "/nonexistent"},
        {"--DISCOVERY", "/nonexistent"}, {"/nonexistent", "--discovery"}, {"-v"},
    };
    for (const auto& arguments : lists) {
        std::istringstream in("{\"action\":\"refresh\"}\n");
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(accountToolMain(arguments, in, out, err), 0);
        EXPECT_EQ(err.str(), "");
        // One reply to the one command shows that the loop ran as usual.
        EXPECT_EQ(replyLines(out.str()).size(), 1u);
    }
    // No input means no output at all, not even a greeting or an empty view.
    std::istringstream empty("");
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(accountToolMain({}, empty, out, err), 0);
    EXPECT_EQ(out.str(), "");
}

// Loads the file directly to check the parsed values, then passes the same file to the main
// function. With empty input, status 0 and no error text can only reflect the start-up.
TEST(AccountToolMain, ValidDiscoveryFileIsLoaded) {
    TemporaryFile file(R"({"deployment_id":"dep","public_keys":{"k":"AAAA"},"metadata_public_keys":{},)"
                       R"("bootstrap_urls":["https://boot.example/d.json"]})");
    const DiscoveryConfiguration configuration = loadDiscoveryConfiguration(file.path());
    EXPECT_EQ(configuration.deploymentID, "dep");
    EXPECT_EQ(configuration.bootstrapURLs, std::vector<std::string>{"https://boot.example/d.json"});

    std::istringstream in("");
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(accountToolMain({"--discovery", file.path().string()}, in, out, err), 0);
    EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace quorlen
