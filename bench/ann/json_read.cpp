/*
 * Parses JSON text into a JsonValue tree by recursive descent and gives typed, checked access to
 * the result. Parser holds a view of the text and one byte cursor, pos_, which every method
 * advances; value() looks at the next byte and hands off to object(), array(), string() or
 * number(), each of which leaves the cursor just after what it consumed. Any fault throws
 * std::runtime_error naming the cursor's byte offset, and read_json_file puts the file path in
 * front of that message. JsonValue's factories set the kind and one payload, and its accessors
 * throw when asked for a different kind.
 */
#include "json_read.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavren::ann {
namespace {

// Limits recursion. The top value is parsed at depth 0 and each container's contents one level
// deeper, so 64 nested arrays parse, while a 65th makes value(64) fail.
constexpr int kMaxDepth = 64;

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    // The whole text must be one value. Trailing white space is allowed and anything else fails;
    // for example "1 2" fails at byte 2, after value() stops at byte 1 and skip_space() moves to
    // byte 2.
    JsonValue document() {
        JsonValue v = value(0);
        skip_space();
        if (pos_ != s_.size()) fail("text after the value");
        return v;
    }

private:
    // The offset is wherever the cursor stands, which may already be past the offending byte,
    // because hex4 and string() advance before checking what they read.
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("JSON: " + what + " at byte " + std::to_string(pos_));
    }

    void skip_space() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }

    // Skips white space first, so callers never skip it before punctuation themselves. On a
    // mismatch the cursor stays after that white space.
    bool take(char c) {
        skip_space();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    void expect(char c) {
        if (!take(c)) fail(std::string("expected '") + c + "'");
    }

    // Does not skip white space and matches only a prefix. "nullx" takes "null" and leaves the x
    // for document() or the enclosing container to refuse.
    bool take_word(std::string_view w) {
        if (s_.substr(pos_, w.size()) != w) return false;
        pos_ += w.size();
        return true;
    }

    // Anything that does not start with a brace, a bracket, a quote or a keyword goes to number(),
    // which reports a bare letter as "bad value".
    JsonValue value(int depth) {
        if (depth >= kMaxDepth) fail("nesting deeper than 64 levels");
        skip_space();
        if (pos_ >= s_.size()) fail("missing value");
        const char c = s_[pos_];
        if (c == '{') return object(depth);
        if (c == '[') return array(depth);
        if (c == '"') return JsonValue::string_value(string());
        if (take_word("null")) return JsonValue();
        if (take_word("true")) return JsonValue::boolean_value(true);
        if (take_word("false")) return JsonValue::boolean_value(false);
        return JsonValue::number_value(number());
    }

    // Members keep text order, and repeated names are all kept. After a comma a quote is required,
    // so a trailing comma such as {"a":1,} fails with "expected a member name".
    JsonValue object(int depth) {
        expect('{');
        std::vector<std::pair<std::string, JsonValue>> members;
        if (take('}')) return JsonValue::object_value(std::move(members));
        do {
            skip_space();
            if (pos_ >= s_.size() || s_[pos_] != '"') fail("expected a member name");
            std::string key = string();
            expect(':');
            JsonValue v = value(depth + 1);
            members.emplace_back(std::move(key), std::move(v));
        } while (take(','));
        expect('}');
        return JsonValue::object_value(std::move(members));
    }

    // After a comma, value() must find an item. In [1,] it sees ']' and falls through to number(),
    // which fails with "bad value".
    JsonValue array(int depth) {
        expect('[');
        std::vector<JsonValue> items;
        if (take(']')) return JsonValue::array_value(std::move(items));
        do {
            items.push_back(value(depth + 1));
        } while (take(','));
        expect(']');
        return JsonValue::array_value(std::move(items));
    }

    // Reads exactly four hex digits of either case; for example "00e9" gives 0xE9. The length
    // check comes first so that s_[pos_++] stays inside the text, and pos_ never exceeds the size,
    // so the subtraction cannot wrap.
    unsigned hex4() {
        if (s_.size() - pos_ < 4) fail("short \\u escape");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else fail("bad \\u escape");
        }
        return v;
    }

    // Encodes a code point as UTF-8 in 1 to 4 bytes. For example, 0xE9 becomes 0xC3 0xA9:
    // 0xC0|(0xE9>>6) and 0x80|(0xE9&0x3F).
    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // At the opening quote; returns the decoded text and stands after the
    // closing quote.
    std::string string() {
        // Steps over the opening quote, which the caller has already checked.
        ++pos_;
        std::string out;
        for (;;) {
            if (pos_ >= s_.size()) fail("unterminated string");
            const char c = s_[pos_++];
            if (c == '"') return out;
            // Raw bytes below 0x20 are refused. Bytes of 0x80 and above are copied as they stand,
            // so UTF-8 in the text passes through unchanged.
            if (static_cast<unsigned char>(c) < 0x20) fail("control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) fail("unterminated string");
            const char e = s_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp = hex4();
                    if (cp >= 0xD800 && cp < 0xDC00 && take_word("\\u")) {
                        const unsigned low = hex4();
                        if (low < 0xDC00 || low >= 0xE000) fail("bad surrogate pair");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: fail("bad escape");
            }
        }
    }

    double number() {
        // The JSON grammar first, so that strtod's extras (hex, inf, nan,
        // a leading '+') are refused.
        const size_t start = pos_;
        auto digits = [&] {
            const size_t from = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
            return pos_ > from;
        };
        if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
        const size_t int_start = pos_;
        if (!digits()) fail("bad value");
        // Refuses "01" but accepts "0", "0.5" and "-0", since only an integer part longer than one
        // digit that starts with '0' fails.
        if (s_[int_start] == '0' && pos_ - int_start > 1) fail("number with a leading zero");
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (!digits()) fail("bad number");
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (!digits()) fail("bad number");
        }
        // Copied into a std::string because strtod needs a NUL-terminated buffer and the view is
        // not one.
        const std::string text(s_.substr(start, pos_ - start));
        errno = 0;
        const double v = std::strtod(text.c_str(), nullptr);
        // Only overflow to infinity fails. Underflow, such as 1e-400, also sets ERANGE but returns
        // a tiny or zero value, which is accepted.
        if (errno == ERANGE && std::isinf(v)) fail("number out of range");
        return v;
    }

    std::string_view s_;
    size_t pos_ = 0;
};

// The message names only the wanted kind, because a built tree keeps no byte offsets.
[[noreturn]] void wrong_kind(const char* wanted) { throw std::runtime_error(std::string("JSON: expected ") + wanted); }

}  // namespace

// Each factory starts from the default Null value and sets the kind and one payload; the other
// payload fields keep their defaults.
JsonValue JsonValue::boolean_value(bool b) {
    JsonValue v;
    v.kind_ = Kind::Bool;
    v.bool_ = b;
    return v;
}

JsonValue JsonValue::number_value(double x) {
    JsonValue v;
    v.kind_ = Kind::Number;
    v.number_ = x;
    return v;
}

JsonValue JsonValue::string_value(std::string s) {
    JsonValue v;
    v.kind_ = Kind::String;
    v.string_ = std::move(s);
    return v;
}

JsonValue JsonValue::array_value(std::vector<JsonValue> items) {
    JsonValue v;
    v.kind_ = Kind::Array;
    v.items_ = std::move(items);
    return v;
}

JsonValue JsonValue::object_value(std::vector<std::pair<std::string, JsonValue>> members) {
    JsonValue v;
    v.kind_ = Kind::Object;
    v.members_ = std::move(members);
    return v;
}

bool JsonValue::boolean() const {
    if (kind_ != Kind::Bool) wrong_kind("true or false");
    return bool_;
}

double JsonValue::number() const {
    if (kind_ != Kind::Number) wrong_kind("a number");
    return number_;
}

const std::string& JsonValue::string() const {
    if (kind_ != Kind::String) wrong_kind("a string");
    return string_;
}

const std::vector<JsonValue>& JsonValue::array() const {
    if (kind_ != Kind::Array) wrong_kind("an array");
    return items_;
}

// A linear scan in text order, so lookup time grows with the member count. A value that is not an
// object throws before any scan.
const JsonValue* JsonValue::find(std::string_view key) const {
    if (kind_ != Kind::Object) wrong_kind("an object");
    for (const auto& [k, v] : members_) {
        if (k == key) return &v;
    }
    return nullptr;
}

const JsonValue& JsonValue::at(std::string_view key) const {
    const JsonValue* v = find(key);
    if (!v) throw std::runtime_error("JSON: no member \"" + std::string(key) + "\"");
    return *v;
}

JsonValue parse_json(std::string_view text) { return Parser(text).document(); }

JsonValue read_json_file(const std::string& path) {
    // Binary mode hands the bytes over unchanged, so the offsets in errors count bytes of the
    // file.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot open");
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return parse_json(text.str());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

}  // namespace tavren::ann
