#pragma once

// The generic JSON tree, its parser and its writer, and the helpers every record uses to read
// and write itself. nlohmann/json is used only inside JSON.cpp.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorlen {

class JSONValue;
using JSONArray = std::vector<JSONValue>;
using JSONMember = std::pair<std::string, JSONValue>;

// Members in the order they were received or added. Keys are unique: set() replaces in place.
class JSONObject {
public:
    JSONObject() = default;

    const JSONValue* find(std::string_view key) const;  // nullptr when absent
    JSONValue* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    void set(std::string key, JSONValue value);           // replaces an existing member in place
    bool erase(std::string_view key);                     // true when a member was removed
    std::size_t size() const;
    bool empty() const;

    const std::vector<JSONMember>& members() const { return members_; }
    std::vector<JSONMember>::const_iterator begin() const;
    std::vector<JSONMember>::const_iterator end() const;

    friend bool operator==(const JSONObject&, const JSONObject&);

private:
    friend struct JSONObjectAccess;  // the parser appends members it has already de-duplicated
    std::vector<JSONMember> members_;
};

class JSONValue {
public:
    enum class Kind { null, boolean, integer, unsignedInteger, floating, string, array, object };

    JSONValue() : value_(nullptr) {}
    JSONValue(std::nullptr_t) : value_(nullptr) {}
    JSONValue(bool b) : value_(b) {}
    JSONValue(int i) : value_(static_cast<std::int64_t>(i)) {}
    JSONValue(long i) : value_(static_cast<std::int64_t>(i)) {}
    JSONValue(long long i) : value_(static_cast<std::int64_t>(i)) {}
    // Unsigned values that fit are kept as signed integers, so 5u and 5 are one value.
    JSONValue(unsigned int u) : value_(static_cast<std::int64_t>(u)) {}
    JSONValue(unsigned long u) { setUnsigned(u); }
    JSONValue(unsigned long long u) { setUnsigned(u); }
    JSONValue(double d) : value_(d) {}
    JSONValue(const char* s) : value_(std::string(s)) {}
    JSONValue(std::string s) : value_(std::move(s)) {}
    JSONValue(std::string_view s) : value_(std::string(s)) {}
    JSONValue(JSONArray a) : value_(std::move(a)) {}
    JSONValue(JSONObject o) : value_(std::move(o)) {}

    Kind kind() const;
    bool isNull() const { return kind() == Kind::null; }
    bool isBool() const { return kind() == Kind::boolean; }
    bool isNumber() const;
    bool isInteger() const { return kind() == Kind::integer || kind() == Kind::unsignedInteger; }
    bool isString() const { return kind() == Kind::string; }
    bool isArray() const { return kind() == Kind::array; }
    bool isObject() const { return kind() == Kind::object; }

    // Accessors throw std::logic_error when the kind does not match; check first.
    bool asBool() const;
    std::int64_t asInt64() const;    // integer kind only
    std::uint64_t asUInt64() const;  // unsignedInteger kind, or a non-negative integer
    double asDouble() const;         // any number kind
    const std::string& asString() const;
    const JSONArray& asArray() const;
    JSONArray& asArray();
    const JSONObject& asObject() const;
    JSONObject& asObject();

    // Member of an object, nullptr when this is not an object or the member is absent.
    const JSONValue* find(std::string_view key) const;

    friend bool operator==(const JSONValue&, const JSONValue&);

private:
    void setUnsigned(unsigned long long u);
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, JSONArray, JSONObject> value_;
};

// Defined here, where JSONValue is complete (clang needs the member type for these).
inline std::size_t JSONObject::size() const { return members_.size(); }
inline bool JSONObject::empty() const { return members_.empty(); }
inline std::vector<JSONMember>::const_iterator JSONObject::begin() const { return members_.begin(); }
inline std::vector<JSONMember>::const_iterator JSONObject::end() const { return members_.end(); }

// The generic parser failed: empty input, invalid JSON or UTF-8, or a top level that is a bare
// value (only an object or an array is accepted at the top).
class JSONParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The writer could not write a value (a floating-point number that is not finite).
class JSONWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A typed read of a record failed. The description names the member path and what was wrong.
class DecodingError : public std::runtime_error {
public:
    enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };
    DecodingError(Kind kind, std::string path, std::string detail);
    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }     // "nodes[2].id", empty for the top level
    const std::string& detail() const { return detail_; }

private:
    Kind kind_;
    std::string path_;
    std::string detail_;
};

// A member name that occurs twice in one object keeps its first place and its last value.
// Nesting deeper than 512 arrays and objects fails. A number beyond the double range reads as an
// infinity of its sign (so writing it fails with JSONWriteError); a document may hold at most 32.
JSONValue parseJSON(std::string_view bytes);

struct JSONWriteOptions {
    bool sortedKeys = false;
    bool escapeSlash = true;
};

// Compact text. With sortedKeys the keys of every object are ordered by compareJSONKeys;
// strings escape '"', '\\', \b \t \n \f \r, other controls as \u00xx (lower-case hex), "/" as
// "\/" when escapeSlash, everything else as UTF-8. Integers in decimal; doubles in their
// shortest round-trip form without a trailing ".0". Throws JSONWriteError for NaN/infinity.
std::string writeJSON(const JSONValue& value, JSONWriteOptions options = {});

// The four writing modes of the system, named for their use.
inline std::string writeSortedEscaped(const JSONValue& v) { return writeJSON(v, {true, true}); }     // request bodies, policy payload
inline std::string writeCanonical(const JSONValue& v) { return writeJSON(v, {true, false}); }        // signed answers
inline std::string writeDefault(const JSONValue& v) { return writeJSON(v, {false, true}); }          // replies, state files, rewritten bodies

// ---- Reading records -------------------------------------------------------------------------
//
// Every record reads itself with `static T decodeJSON(const JSONValue&)` through a
// JSONObjectReader, which applies the one rule: a required member absent or null fails
// (keyNotFound / valueNotFound), an optional member absent or null is absent, a present member of
// another type fails (typeMismatch), other members are ignored. Nested failures carry the path.

class JSONObjectReader {
public:
    // Throws DecodingError(typeMismatch) when value is not an object.
    explicit JSONObjectReader(const JSONValue& value, std::string path = {});

    const JSONObject& object() const { return *object_; }
    const std::string& path() const { return path_; }
    std::string pathOf(std::string_view key) const;

    // Present and not null, else nullptr.
    const JSONValue* value(std::string_view key) const;
    bool has(std::string_view key) const { return value(key) != nullptr; }
    const JSONValue& required(std::string_view key) const;  // throws keyNotFound / valueNotFound

    std::string string(std::string_view key) const;
    std::optional<std::string> optionalString(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> optionalBoolean(std::string_view key) const;
    // Integers accept integer numbers in range, and floating numbers with an exact integral
    // value in range; other numbers fail with dataCorrupted, non-numbers with typeMismatch.
    std::int64_t int64(std::string_view key) const;
    std::optional<std::int64_t> optionalInt64(std::string_view key) const;
    std::uint64_t uint64(std::string_view key) const;
    std::optional<std::uint64_t> optionalUInt64(std::string_view key) const;
    double number(std::string_view key) const;
    std::optional<double> optionalNumber(std::string_view key) const;
    std::vector<std::string> stringArray(std::string_view key) const;
    std::optional<std::vector<std::string>> optionalStringArray(std::string_view key) const;

    template <class T>
    T record(std::string_view key) const {
        return decodeNested<T>(required(key), pathOf(key));
    }
    template <class T>
    std::optional<T> optionalRecord(std::string_view key) const {
        const JSONValue* v = value(key);
        if (!v) return std::nullopt;
        return decodeNested<T>(*v, pathOf(key));
    }
    template <class T>
    std::vector<T> recordArray(std::string_view key) const {
        return decodeArray<T>(required(key), pathOf(key));
    }
    template <class T>
    std::optional<std::vector<T>> optionalRecordArray(std::string_view key) const {
        const JSONValue* v = value(key);
        if (!v) return std::nullopt;
        return decodeArray<T>(*v, pathOf(key));
    }

    // Decodes a nested record, prefixing the path of any DecodingError it raises.
    template <class T>
    static T decodeNested(const JSONValue& v, const std::string& path) {
        try {
            return T::decodeJSON(v);
        } catch (const DecodingError& e) {
            throw DecodingError(e.kind(), joinPath(path, e.path()), e.detail());
        }
    }
    template <class T>
    static std::vector<T> decodeArray(const JSONValue& v, const std::string& path) {
        if (!v.isArray()) throw DecodingError(DecodingError::Kind::typeMismatch, path, "expected an array");
        std::vector<T> out;
        out.reserve(v.asArray().size());
        std::size_t i = 0;
        for (const JSONValue& element : v.asArray()) {
            out.push_back(decodeNested<T>(element, path + "[" + std::to_string(i++) + "]"));
        }
        return out;
    }
    static std::string joinPath(const std::string& outer, const std::string& inner);

private:
    const JSONObject* object_;
    std::string path_;
};

// Building records' JSON: members appended in the order given; absent optionals are skipped.
class JSONObjectWriter {
public:
    JSONObjectWriter& add(std::string key, JSONValue value) &;
    template <class T>
    JSONObjectWriter& addOptional(std::string key, const std::optional<T>& value) & {
        if (value) add(std::move(key), toJSON(*value));
        return *this;
    }
    // The same on a temporary, so that JSONObjectWriter().add(...).add(...).value() chains.
    JSONObjectWriter&& add(std::string key, JSONValue value) && {
        add(std::move(key), std::move(value));  // *this is an lvalue here: the overload above
        return std::move(*this);
    }
    template <class T>
    JSONObjectWriter&& addOptional(std::string key, const std::optional<T>& value) && {
        addOptional(std::move(key), value);
        return std::move(*this);
    }
    JSONObject build() && { return std::move(object_); }
    JSONValue value() && { return JSONValue(std::move(object_)); }

    template <class T>
    static JSONValue toJSON(const T& v) {
        if constexpr (requires { v.encodeJSON(); }) {
            return v.encodeJSON();
        } else {
            return JSONValue(v);
        }
    }
    template <class T>
    static JSONValue toJSON(const std::vector<T>& items) {
        JSONArray out;
        out.reserve(items.size());
        for (const T& item : items) out.push_back(toJSON(item));
        return JSONValue(std::move(out));
    }

private:
    JSONObject object_;
};

}  // namespace quorlen
