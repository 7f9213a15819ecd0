/*
 * Runs the IMAP bootstrap source against scripted server dialogues and checks the body it returns,
 * the commands it sends and how often it closes the connection. Small steps queue the server's
 * replies, Server loads them into a new connection for each fetch, and the test inspects that
 * connection afterwards. The replies carry fixed tags, so steps must stand in the order login,
 * examine, search, fetch, logout. Protocol failures surface as VPNError with a transport message,
 * while the connection's own errors keep their type, except during logout, where they are dropped.
 * The last tests call sendCommand directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QuorlenCore/Discovery/IMAPBootstrapSource.h"
#include "QuorlenCore/Model/VPNError.h"
#include "Tests/Support/ScriptedMailLineConnection.h"

namespace quorlen {
namespace {

using Script = std::function<void(ScriptedMailLineConnection&)>;

// The marker lines and the final CRLF are expected back too, so fetch() must return the literal
// without unwrapping or trimming it.
const std::string kBody = "-----BEGIN QUORLEN SIGNED BOOTSTRAP-----\r\nZm9v\r\n-----END QUORLEN SIGNED BOOTSTRAP-----\r\n";

void greeting(ScriptedMailLineConnection& c) { c.line("* OK IMAP4rev1 ready"); }
void login(ScriptedMailLineConnection& c) { c.line("* CAPABILITY IMAP4rev1").line("b1 OK LOGIN completed"); }
void examine(ScriptedMailLineConnection& c) { c.line("* 57 EXISTS").line("b2 OK [READ-ONLY] EXAMINE completed"); }
// The highest number, 42, stands in the middle of the first of two lines, so taking the first
// number, the last number or only the last line would give a wrong message.
void search(ScriptedMailLineConnection& c) { c.line("* SEARCH 3 42 5").line("* SEARCH 17").line("b3 OK SEARCH completed"); }
void fetchBody(ScriptedMailLineConnection& c) {
    // The connection announces the body's size in braces after this prefix, then supplies the
    // bytes and a line with the closing parenthesis.
    c.literal("* 42 FETCH (BODY[TEXT] ", kBody).line("b4 OK FETCH completed");
}
// The untagged BYE comes before the completion, so the client has to read past it to reach b5.
void logout(ScriptedMailLineConnection& c) { c.line("* BYE logging out").line("b5 OK LOGOUT completed"); }

Script steps(std::vector<Script> parts) {
    // The closure owns the parts, so a script outlives the list it was built from and can be
    // replayed for every new connection.
    return [parts = std::move(parts)](ScriptedMailLineConnection& c) {
        for (const Script& part : parts) part(c);
    };
}

Script successfulDialogue() { return steps({greeting, login, examine, search, fetchBody, logout}); }

// Hands out one new scripted connection per connect and keeps them for inspection.
struct Server {
    explicit Server(Script dialogue) : script(std::move(dialogue)) {}

    Script script;
    std::vector<std::shared_ptr<ScriptedMailLineConnection>> connections;
    // Runs after the script has been queued, so a test can add a fault to a complete dialogue
    // without rewriting it.
    std::function<void(ScriptedMailLineConnection&)> configure = [](ScriptedMailLineConnection&) {};

    IMAPBootstrapSource source(std::string user = "reader", std::string password = "secret",
                               std::string mailbox = "INBOX") {
        // The connect function captures this, so the Server must outlive the source made from it
        // and must not move in between.
        return IMAPBootstrapSource(std::move(user), std::move(password), std::move(mailbox), [this] {
            auto connection = std::make_shared<ScriptedMailLineConnection>();
            script(*connection);
            configure(*connection);
            // Sharing ownership keeps the connection available for inspection after the source has
            // let go of it.
            connections.push_back(connection);
            return std::shared_ptr<MailLineConnection>(connection);
        });
    }
    // Valid only after at least one connect, since back() on an empty vector is undefined.
    ScriptedMailLineConnection& last() { return *connections.back(); }
};

template <class F>
std::string transportMessage(F&& f) {
    // Only VPNError is caught here; any other exception leaves the helper and fails the test. If
    // nothing is thrown, the failure is recorded without ending the function, and the empty text
    // returned then differs from the expected message as well.
    try {
        f();
    } catch (const VPNError& e) {
        EXPECT_EQ(e.errorCase(), VPNError::Case::transport) << e.what();
        return e.message();
    }
    ADD_FAILURE() << "expected a VPNError";
    return {};
}

TEST(IMAPBootstrapSource, FetchesNewestMatchWithTaggedDialogueAndClosesOnce) {
    Server server{successfulDialogue()};
    IMAPBootstrapSource source = server.source();

    EXPECT_EQ(source.fetch(), kBody);
    // EXAMINE opens the mailbox read-only and BODY.PEEK does not mark the message as seen, so a
    // fetch leaves the mailbox unchanged.
    const std::vector<std::string> expected = {
        "b1 LOGIN \"reader\" \"secret\"",
        "b2 EXAMINE \"INBOX\"",
        "b3 SEARCH SUBJECT \"Quorlen bootstrap\"",
        "b4 FETCH 42 BODY.PEEK[TEXT]",
        "b5 LOGOUT",
    };
    EXPECT_EQ(server.last().sentLines(), expected);
    EXPECT_EQ(server.last().closeCount(), 1);
    // Zero unread bytes show that the replies were consumed to the end, including the completion
    // of LOGOUT.
    EXPECT_EQ(server.last().unreadBytes(), 0u);

    // Every fetch opens its own connection and starts again at b1.
    EXPECT_EQ(source.fetch(), kBody);
    ASSERT_EQ(server.connections.size(), 2u);
    EXPECT_EQ(server.last().sentLines(), expected);
    EXPECT_EQ(server.last().closeCount(), 1);
}

TEST(IMAPBootstrapSource, QuotesTexts) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    // Backslash and double quote each gain a backslash, so the two characters \" become \\\"
    // between the outer quotes. Bytes outside ASCII pass through unchanged.
    const std::vector<Case> cases = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\"b", "\"a\\\"b\""},
        {"p\\q", "\"p\\\\q\""},
        {"\\\"", "\"\\\\\\\"\""},
        {"Ärger 邮箱", "\"Ärger 邮箱\""},
    };
    for (const Case& c : cases) EXPECT_EQ(IMAPBootstrapSource::quoted(c.text), c.quoted) << c.text;

    // The explicit length 5 keeps the NUL and the x after it; built from the bare literal, the
    // string would end at "nul". DEL is refused like the control codes below the space.
    for (std::string bad : {std::string("a\tb"), std::string("line\r\n"), std::string("nul\0x", 5), std::string("del\x7f")}) {
        EXPECT_EQ(transportMessage([&] { IMAPBootstrapSource::quoted(bad); }), "bad IMAP string");
    }
}

TEST(IMAPBootstrapSource, ControlCharacterFailsBeforeItsCommandIsSent) {
    {
        Server server{successfulDialogue()};
        EXPECT_EQ(transportMessage([&] { server.source("reader", "pass\tword").fetch(); }), "bad IMAP string");
        // The connection was opened, but quoting the password failed while LOGIN was being built,
        // so not even a part of the command went out.
        EXPECT_TRUE(server.last().sentLines().empty());
        EXPECT_EQ(server.last().closeCount(), 1);
    }
    {
        Server server{successfulDialogue()};
        EXPECT_EQ(transportMessage([&] { server.source("reader", "secret", "IN\nBOX").fetch(); }), "bad IMAP string");
        // The mailbox name is quoted only when EXAMINE is built, so LOGIN has already been sent by
        // then.
        EXPECT_EQ(server.last().sentLines(), std::vector<std::string>{"b1 LOGIN \"reader\" \"secret\""});
        EXPECT_EQ(server.last().closeCount(), 1);
    }
}

struct FailingDialogue {
    // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    Script script;
    const char* message;
    // Counts the commands sent up to and including the one that failed. A refused command or an
    // empty search ends the dialogue without LOGOUT. A fetch without a literal completes normally,
    // so LOGOUT still goes out as the fifth line before "no body" is raised.
    std::size_t linesSent;
};

class IMAPBootstrapSourceFailures : public ::testing::TestWithParam<FailingDialogue> {};

TEST_P(IMAPBootstrapSourceFailures, FailsWithItsTextAndClosesOnce) {
    Server server{GetParam().script};
    EXPECT_EQ(transportMessage([&] { server.source().fetch(); }), GetParam().message);
    // One connection means that a failed fetch is not tried again.
    ASSERT_EQ(server.connections.size(), 1u);
    EXPECT_EQ(server.last().sentLines().size(), GetParam().linesSent);
    EXPECT_EQ(server.last().closeCount(), 1);
}

// A greeting other than OK fails before any command, and that includes PREAUTH. In SearchOnlyWords
// neither "none" nor "x1" counts as a message number, and the 3 belongs to an EXISTS line, so the
// feed is empty although the search succeeded.
INSTANTIATE_TEST_SUITE_P(
    Dialogues, IMAPBootstrapSourceFailures,
    ::testing::Values(
        FailingDialogue{"Preauth", [](ScriptedMailLineConnection& c) { c.line("* PREAUTH welcome"); }, "IMAP greeting", 0},
        FailingDialogue{"Bye", [](ScriptedMailLineConnection& c) { c.line("* BYE go away"); }, "IMAP greeting", 0},
        FailingDialogue{"LoginNo", steps({greeting, [](ScriptedMailLineConnection& c) { c.line("b1 NO bad credentials"); }}),
                        "IMAP LOGIN failed", 1},
        FailingDialogue{"ExamineBad",
                        steps({greeting, login, [](ScriptedMailLineConnection& c) { c.line("b2 BAD no such mailbox"); }}),
                        "IMAP EXAMINE failed", 2},
        FailingDialogue{"SearchBad",
                        steps({greeting, login, examine, [](ScriptedMailLineConnection& c) { c.line("b3 BAD syntax"); }}),
                        "IMAP SEARCH failed", 3},
        FailingDialogue{"SearchEmpty",
                        steps({greeting, login, examine,
                               [](ScriptedMailLineConnection& c) { c.line("* SEARCH").line("b3 OK done"); }}),
                        "empty mail feed", 3},
        FailingDialogue{"SearchOnlyWords",
                        steps({greeting, login, examine,
                               [](ScriptedMailLineConnection& c) { c.line("* SEARCH none x1").line("* 3 EXISTS").line("b3 OK"); }}),
                        "empty mail feed", 3},
        FailingDialogue{"FetchNo",
                        steps({greeting, login, examine, search,
                               [](ScriptedMailLineConnection& c) { c.line("b4 NO message expunged"); }}),
                        "IMAP FETCH failed", 4},
        FailingDialogue{"FetchWithoutLiteral",
                        steps({greeting, login, examine, search,
                               [](ScriptedMailLineConnection& c) { c.line("* 42 FETCH (BODY[TEXT] NIL)").line("b4 OK"); },
                               logout}),
                        "no body", 5}),
    [](const ::testing::TestParamInfo<FailingDialogue>& info) { return std::string(info.param.name); });

TEST(IMAPBootstrapSource, FetchesTheHighestNumberOfEverySearchLine) {
    struct Case {
        std::vector<std::string> searchLines;
        std::string fetched;
    };
    // The choice compares numbers over all SEARCH lines: 100 beats 20, although "20" sorts after
    // "100" as text. Extra spaces and the word x are skipped, and the 99 and 88 of other untagged
    // lines do not count.
    const std::vector<Case> cases = {
        {{"* SEARCH 3 17 5", "* SEARCH 42"}, "b4 FETCH 42 BODY.PEEK[TEXT]"},
        {{"* SEARCH 3 42 5", "* SEARCH 17"}, "b4 FETCH 42 BODY.PEEK[TEXT]"},
        {{"* SEARCH 100 20"}, "b4 FETCH 100 BODY.PEEK[TEXT]"},
        {{"* SEARCH  7   12 x 3"}, "b4 FETCH 12 BODY.PEEK[TEXT]"},
        {{"* 99 EXISTS", "* SEARCH 2", "* 88 RECENT"}, "b4 FETCH 2 BODY.PEEK[TEXT]"},
    };
    for (const Case& c : cases) {
        // The scripted fetch reply names message 42 in every case. The body is still returned when
        // another number was requested, so the source does not compare the two.
        Server server{steps({greeting, login, examine,
                             [&](ScriptedMailLineConnection& s) { s.lines(c.searchLines).line("b3 OK SEARCH completed"); },
                             fetchBody, logout})};
        EXPECT_EQ(server.source().fetch(), kBody) << c.fetched;
        // Must stop the test on a mismatch, because the next check reads index 3.
        ASSERT_EQ(server.last().sentLines().size(), 5u) << c.fetched;
        EXPECT_EQ(server.last().sentLines()[3], c.fetched);
    }
}

TEST(IMAPBootstrapSource, ConnectionErrorsPassThroughUnchanged) {
    {
        // Nothing opened, nothing to close.
        IMAPBootstrapSource source("u", "p", "m", []() -> std::shared_ptr<MailLineConnection> {
            throw ScriptedConnectionError("no route");
        });
        EXPECT_THROW(source.fetch(), ScriptedConnectionError);
    }
    {
        // The connect succeeds and reading the greeting fails, so here there is a connection to
        // close.
        Server server{[](ScriptedMailLineConnection&) {}};  // the server says nothing
        EXPECT_THROW(server.source().fetch(), ScriptedConnectionError);
        EXPECT_EQ(server.last().closeCount(), 1);
    }
    {
        Server server{successfulDialogue()};
        // LOGIN goes out, then sending EXAMINE fails, which leaves one recorded line.
        server.configure = [](ScriptedMailLineConnection& c) { c.failSendingAfter(1); };
        EXPECT_THROW(server.source().fetch(), ScriptedConnectionError);
        EXPECT_EQ(server.last().sentLines().size(), 1u);
        EXPECT_EQ(server.last().closeCount(), 1);
    }
    {
        Server server{successfulDialogue()};
        // Lines can still be read, so the dialogue reaches the fourth command and breaks only when
        // the bytes of the literal are due.
        server.configure = [](ScriptedMailLineConnection& c) { c.failReadingBytes(); };
        EXPECT_THROW(server.source().fetch(), ScriptedConnectionError);
        EXPECT_EQ(server.last().sentLines().size(), 4u);
        EXPECT_EQ(server.last().closeCount(), 1);
    }
}

TEST(IMAPBootstrapSource, LogoutFailuresAreIgnored) {
    // The body is complete before LOGOUT is sent, so neither a lost connection nor a refusal at
    // this point may cost the caller the result.
    const std::vector<std::pair<const char*, Script>> endings = {
        {"server hangs up", [](ScriptedMailLineConnection&) {}},
        {"BAD completion", [](ScriptedMailLineConnection& c) { c.line("b5 BAD not now"); }},
    };
    for (const auto& [name, ending] : endings) {
        Server server{steps({greeting, login, examine, search, fetchBody, ending})};
        EXPECT_EQ(server.source().fetch(), kBody) << name;
        EXPECT_EQ(server.last().sentLines().size(), 5u) << name;
        EXPECT_EQ(server.last().closeCount(), 1) << name;
    }
    Server server{steps({greeting, login, examine, search, fetchBody, logout})};
    // Four sends succeed, so the one that fails is LOGOUT itself.
    server.configure = [](ScriptedMailLineConnection& c) { c.failSendingAfter(4); };
    EXPECT_EQ(server.source().fetch(), kBody);
    EXPECT_EQ(server.last().closeCount(), 1);
}

// ---- One command ---------------------------------------------------------------------------

TEST(IMAPBootstrapSourceCommand, CollectsUntaggedLinesUntilItsOwnCompletion) {
    ScriptedMailLineConnection c;
    c.line("* 1 EXISTS").line("b7 OK someone else's").line("b3OK no space").line("b3 OKAY fine");
    // The counter is raised before use, so 2 leads to tag b3 and the caller sees 3 afterwards.
    // Another tag, or b3 without a space after it, is collected as an ordinary line. "b3 OKAY
    // fine" ends the command as a success and is not part of the lines.
    std::int64_t counter = 2;
    IMAPBootstrapSource::Response response = IMAPBootstrapSource::sendCommand(c, "NOOP", counter);
    EXPECT_EQ(counter, 3);
    EXPECT_EQ(c.sentLines(), std::vector<std::string>{"b3 NOOP"});
    EXPECT_EQ(response.lines, (std::vector<std::string>{"* 1 EXISTS", "b7 OK someone else's", "b3OK no space"}));
    EXPECT_FALSE(response.literal);

    ScriptedMailLineConnection spaced;
    // With two spaces the line still counts as the completion of b1, but not as OK, so the command
    // fails at once instead of reading on. The message names only the first word of the command,
    // SELECT.
    spaced.line("b1  OK");  // the completion word must follow the one space
    std::int64_t fresh = 0;
    EXPECT_EQ(transportMessage([&] { IMAPBootstrapSource::sendCommand(spaced, "SELECT x", fresh); }), "IMAP SELECT failed");
}

TEST(IMAPBootstrapSourceCommand, KeepsTheLastLiteralAndItsAnnouncingLine) {
    ScriptedMailLineConnection c;
    // Each literal replaces the one before, and size 0 is a literal too. The third has ten bytes,
    // counting both CRLF pairs, which shows that a line break inside a literal does not end it.
    c.literal("* 1 FETCH (BODY[TEXT] ", "first").literal("* 2 FETCH (BODY[TEXT] ", "").literal("* 3 FETCH (BODY[TEXT] ", "se\r\ncond\r\n");
    c.line("b1 OK");
    std::int64_t counter = 0;
    IMAPBootstrapSource::Response response = IMAPBootstrapSource::sendCommand(c, "FETCH 1:3 BODY.PEEK[TEXT]", counter);
    EXPECT_EQ(response.literal, "se\r\ncond\r\n");
    EXPECT_EQ(response.lines, (std::vector<std::string>{"* 1 FETCH (BODY[TEXT] {5}", ")", "* 2 FETCH (BODY[TEXT] {0}", ")",
                                                        "* 3 FETCH (BODY[TEXT] {10}", ")"}));
}

TEST(IMAPBootstrapSourceCommand, ReadsLiteralsOnlyUpToTheLimit) {
    const std::string atLimit(IMAPBootstrapSource::maximumLiteralSize, 'A');
    {
        ScriptedMailLineConnection c;
        c.literal("* 1 FETCH (BODY[TEXT] ", atLimit).line("b1 OK");
        std::int64_t counter = 0;
        EXPECT_EQ(IMAPBootstrapSource::sendCommand(c, "FETCH 1", counter).literal, atLimit);
    }
    {
        // Not read as a literal: its bytes arrive as an ordinary line.
        ScriptedMailLineConnection c;
        // One byte over the limit of 524288. The text holds no line break, so it arrives joined
        // with the closing parenthesis as a single line.
        c.literal("* 1 FETCH (BODY[TEXT] ", atLimit + "A").line("b1 OK");
        std::int64_t counter = 0;
        IMAPBootstrapSource::Response response = IMAPBootstrapSource::sendCommand(c, "FETCH 1", counter);
        EXPECT_FALSE(response.literal);
        ASSERT_EQ(response.lines.size(), 2u);
        EXPECT_EQ(response.lines[0], "* 1 FETCH (BODY[TEXT] {524289}");
        EXPECT_EQ(response.lines[1], atLimit + "A)");
    }
    // None of these may start a literal read, or "b1 OK" would be swallowed as body bytes. They
    // cover an absent, non-numeric or negative size, a brace lacking on either side, a value too
    // large for 64 bits, 2^32, which would wrap to 0 in 32 bits, and the largest signed 64-bit
    // number, which is far over the limit.
    for (const char* announcement : {"* x {}", "* x {abc}", "* x {-1}", "* x {5", "* x 5}", "* x {99999999999999999999}",
                                     "* x {4294967296}", "* x {9223372036854775807}"}) {
        ScriptedMailLineConnection c;
        c.line(announcement).line("b1 OK");
        std::int64_t counter = 0;
        IMAPBootstrapSource::Response response = IMAPBootstrapSource::sendCommand(c, "FETCH 1", counter);
        EXPECT_FALSE(response.literal) << announcement;
        EXPECT_EQ(response.lines, std::vector<std::string>{announcement});
    }
}

TEST(IMAPBootstrapSourceCommand, LimitsUntaggedLines) {
    // The two counts sit on either side of the limit: 9999 untagged lines and their completion are
    // accepted, while 10000 raise the error even though a valid completion follows.
    for (int untagged : {9999, 10000}) {
        ScriptedMailLineConnection c;
        for (int i = 0; i < untagged; ++i) c.line("* " + std::to_string(i) + " EXISTS");
        c.line("b1 OK");
        std::int64_t counter = 0;
        if (untagged == 9999) {
            EXPECT_EQ(IMAPBootstrapSource::sendCommand(c, "SEARCH ALL", counter).lines.size(), 9999u);
        } else {
            EXPECT_EQ(transportMessage([&] { IMAPBootstrapSource::sendCommand(c, "SEARCH ALL", counter); }),
                      "IMAP response too long");
        }
    }
}

}  // namespace
}  // namespace quorlen
