/*
 * Runs a short IMAP dialogue in a fixed order, LOGIN, EXAMINE, SEARCH, FETCH and LOGOUT, and hands
 * back the text of one message. Each step goes through sendCommand, which tags the command from a
 * counter owned by the fetch and collects lines until the one with that tag arrives. An accepted
 * literal is read as raw bytes before the next line, so message text is not taken for protocol
 * lines. The search numbers pick the message, and a guard closes the connection however the fetch
 * ends.
 */
#include "QuorlenCore/Discovery/IMAPBootstrapSource.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/Text.h"

namespace quorlen {

namespace {

// Below U+0020 or U+007F. In UTF-8 these bytes stand only for themselves, so bytes suffice.
bool containsControlCharacters(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // A plain char may be signed; without the cast, bytes from 0x80 up could turn negative and
        // count as below 0x20.
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// The length of a literal announced at the end of a line ("... {123}"), when it may be read.
std::optional<std::int64_t> announcedLiteral(std::string_view line) {
    if (line.empty() || line.back() != '}') return std::nullopt;
    std::size_t open = line.rfind('{');
    if (open == std::string_view::npos) return std::nullopt;
    // The subtraction drops both braces and the text before them: "x {123}" has size 7 and its
    // brace at 2, so 3 characters are taken from position 3, giving "123".
    std::string_view inside = line.substr(open + 1, line.size() - open - 2);
    if (inside.empty()) return std::nullopt;
    std::optional<std::int64_t> length = parseDecimalInt64(inside);
    // A length of 524288 is accepted and 524289 is not. The cap is applied before the length
    // reaches readBytes.
    if (!length || *length < 0 || *length > static_cast<std::int64_t>(IMAPBootstrapSource::maximumLiteralSize)) {
        return std::nullopt;
    }
    return length;
}

std::vector<std::int64_t> searchResults(const std::vector<std::string>& lines) {
    std::vector<std::int64_t> numbers;
    for (const std::string& line : lines) {
        if (!line.starts_with("* SEARCH")) continue;
        std::size_t piece = 0;
        std::size_t position = 0;
        while (position < line.size()) {
            std::size_t end = line.find(' ', position);
            if (end == std::string::npos) end = line.size();
            if (end > position) {
                // Pieces 0 and 1 are "*" and "SEARCH", so "* SEARCH 4 9" gives 4 and 9. Repeated
                // spaces make empty pieces, which are not counted.
                if (piece >= 2) {
                    if (std::optional<std::int64_t> n = parseDecimalInt64(std::string_view(line).substr(position, end - position))) {
                        numbers.push_back(*n);
                    }
                }
                ++piece;
            }
            position = end + 1;
        }
    }
    return numbers;
}

// Texts are joined by appending: GCC 12 warns falsely (-Wrestrict) on "literal" + std::string.
std::string joined(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (std::string_view piece : pieces) out.append(piece);
    return out;
}

// Closes the connection exactly once, whichever way the fetch ends.
class ClosingGuard {
public:
    explicit ClosingGuard(MailLineConnection& connection) : connection_(connection) {}
    ~ClosingGuard() { connection_.close(); }
    ClosingGuard(const ClosingGuard&) = delete;
    ClosingGuard& operator=(const ClosingGuard&) = delete;

private:
    MailLineConnection& connection_;
};

}  // namespace

IMAPBootstrapSource::IMAPBootstrapSource(std::string user, std::string password, std::string mailbox, Connect connect)
    : user(std::move(user)), password(std::move(password)), mailbox(std::move(mailbox)), connect(std::move(connect)) {}

std::string IMAPBootstrapSource::quoted(std::string_view text) {
    // A line break inside the text would end the command line early, so control characters are
    // refused. Backslash and quote are escaped instead: a"b becomes "a\"b".
    if (containsControlCharacters(text)) throw VPNError::transport("bad IMAP string");
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

IMAPBootstrapSource::Response IMAPBootstrapSource::sendCommand(MailLineConnection& connection, std::string_view command,
                                                               std::int64_t& counter) {
    counter += 1;
    // The trailing space keeps the tag b1 from matching a line that starts with b10.
    const std::string completionPrefix = joined({"b", std::to_string(counter), " "});
    connection.sendLine(joined({completionPrefix, command}));

    Response response;
    std::int64_t lineCount = 0;
    while (true) {
        std::string line = connection.readLine();
        if (line.starts_with(completionPrefix)) {
            if (std::string_view(line).substr(completionPrefix.size()).starts_with("OK")) return response;
            // Only the command's first word goes into the message, which keeps the LOGIN
            // arguments, password included, out of the error.
            std::string_view word = command.substr(0, command.find(' '));
            throw VPNError::transport(joined({"IMAP ", word, " failed"}));
        }
        // The bytes must be taken before the next readLine, since they directly follow this line.
        // A later literal replaces an earlier one.
        if (std::optional<std::int64_t> length = announcedLiteral(line)) {
            response.literal = connection.readBytes(*length);
        }
        response.lines.push_back(std::move(line));
        // The count is tested before it grows, so 9999 untagged lines pass and the next one
        // throws.
        if (lineCount == maximumResponseLines) throw VPNError::transport("IMAP response too long");
        lineCount += 1;
    }
}

std::string IMAPBootstrapSource::fetch() const {
    if (!connect) throw std::invalid_argument("IMAP channel without a connect operation");
    std::shared_ptr<MailLineConnection> connection = connect();
    if (!connection) throw std::invalid_argument("IMAP connect gave no connection");
    // The guard holds a reference, so it comes after the null check. From here on, a throw closes
    // the connection too.
    ClosingGuard closing(*connection);

    std::int64_t counter = 0;
    if (!connection->readLine().starts_with("* OK")) throw VPNError::transport("IMAP greeting");

    // Both texts are quoted before LOGIN is sent, so a control character in either fails before
    // any command goes out.
    const std::string quotedUser = quoted(user);
    const std::string quotedPassword = quoted(password);
    sendCommand(*connection, joined({"LOGIN ", quotedUser, " ", quotedPassword}), counter);

    sendCommand(*connection, joined({"EXAMINE ", quoted(mailbox)}), counter);

    Response search = sendCommand(*connection, joined({"SEARCH SUBJECT \"", searchSubject, "\""}), counter);
    std::vector<std::int64_t> numbers = searchResults(search.lines);
    if (numbers.empty()) throw VPNError::transport("empty mail feed");

    // The order of the server's numbers is not relied on: 12, 40, 7 picks 40. EXAMINE opens the
    // mailbox read-only and BODY.PEEK leaves the message's seen flag alone.
    const std::int64_t newest = *std::max_element(numbers.begin(), numbers.end());
    Response body = sendCommand(*connection, joined({"FETCH ", std::to_string(newest), " BODY.PEEK[TEXT]"}), counter);

    try {
        sendCommand(*connection, "LOGOUT", counter);
    } catch (...) {
        // The body is already in; how the sign-out ends does not matter.
    }

    if (!body.literal) throw VPNError::transport("no body");
    return std::move(*body.literal);
}

}  // namespace quorlen
