/*
 * Replays one growing string of server bytes to a mail client and keeps the lines the client
 * sends. Script calls append at the end of the string while reads move a position through it, so
 * more can be scripted between reads. Replies are not tied to commands: whatever is scripted can
 * be read whether or not anything was sent. One mutex guards all of this state, and closing makes
 * later sends and reads throw.
 */
#include "Tests/Support/ScriptedMailLineConnection.h"

namespace quorlen {

ScriptedMailLineConnection& ScriptedMailLineConnection::line(std::string_view text) {
    std::lock_guard lock(mutex_);
    stream_.append(text);
    stream_.append("\r\n");
    return *this;
}

ScriptedMailLineConnection& ScriptedMailLineConnection::lines(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) line(text);
    return *this;
}

ScriptedMailLineConnection& ScriptedMailLineConnection::bytes(std::string_view raw) {
    std::lock_guard lock(mutex_);
    stream_.append(raw);
    return *this;
}

// Must not hold the mutex itself, because line and bytes each lock it and it is not recursive. For
// content "hello" and the default closing text, the stream gains the prefix, "{5}", CRLF, "hello",
// ")" and CRLF.
ScriptedMailLineConnection& ScriptedMailLineConnection::literal(std::string_view prefix, std::string_view content,
                                                                std::string_view after) {
    line(std::string(prefix) + "{" + std::to_string(content.size()) + "}");
    bytes(content);
    return line(after);
}

void ScriptedMailLineConnection::failSendingAfter(std::size_t count) {
    std::lock_guard lock(mutex_);
    sendLimit_ = count;
}

void ScriptedMailLineConnection::failReadingBytes() {
    std::lock_guard lock(mutex_);
    failBytes_ = true;
}

std::vector<std::string> ScriptedMailLineConnection::sentLines() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

int ScriptedMailLineConnection::closeCount() const {
    std::lock_guard lock(mutex_);
    return closes_;
}

std::size_t ScriptedMailLineConnection::unreadBytes() const {
    std::lock_guard lock(mutex_);
    return stream_.size() - position_;
}

void ScriptedMailLineConnection::sendLine(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (closes_ > 0) throw ScriptedConnectionError("send after close");
    // With a limit of 2, two lines are recorded and the third throws without being recorded.
    if (sendLimit_ && sent_.size() >= *sendLimit_) throw ScriptedConnectionError("send failed");
    sent_.push_back(text);
}

std::string ScriptedMailLineConnection::readLine() {
    std::lock_guard lock(mutex_);
    if (closes_ > 0) throw ScriptedConnectionError("read after close");
    std::size_t end = stream_.find('\n', position_);
    // An unterminated tail counts as a closed connection; position_ stays put, so readBytes can
    // still take those bytes.
    if (end == std::string::npos) throw ScriptedConnectionError("connection closed by server");
    std::string result = stream_.substr(position_, end - position_);
    position_ = end + 1;
    if (!result.empty() && result.back() == '\r') result.pop_back();
    return result;
}

std::string ScriptedMailLineConnection::readBytes(std::int64_t count) {
    std::lock_guard lock(mutex_);
    if (closes_ > 0) throw ScriptedConnectionError("read after close");
    if (failBytes_) throw ScriptedConnectionError("literal read failed");
    // Nothing is consumed on failure: with 3 bytes left, asking for 5 throws and the 3 remain
    // unread.
    if (count < 0 || static_cast<std::uint64_t>(count) > stream_.size() - position_) {
        throw ScriptedConnectionError("connection closed by server");
    }
    std::string result = stream_.substr(position_, static_cast<std::size_t>(count));
    position_ += static_cast<std::size_t>(count);
    return result;
}

void ScriptedMailLineConnection::close() noexcept {
    std::lock_guard lock(mutex_);
    ++closes_;
}

}  // namespace quorlen
