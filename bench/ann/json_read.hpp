// Reading JSON back: enough of RFC 8259 for the harness to take figures from
// files it wrote itself (report.hpp's write_json), such as an earlier run's
// exact baseline. Numbers are doubles, so integers above 2^53 lose their low
// bits; the harness writes none that matter there.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavren::ann {

class JsonValue {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };

    JsonValue() = default;
    static JsonValue boolean_value(bool b);
    static JsonValue number_value(double v);
    static JsonValue string_value(std::string s);
    static JsonValue array_value(std::vector<JsonValue> items);
    static JsonValue object_value(std::vector<std::pair<std::string, JsonValue>> members);

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    // Each accessor throws std::runtime_error when the value is of another kind.
    bool boolean() const;
    double number() const;
    const std::string& string() const;
    const std::vector<JsonValue>& array() const;
    // An object's member by name (the first when a name repeats): nullptr
    // when absent; at() throws instead.
    const JsonValue* find(std::string_view key) const;
    const JsonValue& at(std::string_view key) const;

private:
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    double number_ = 0;
    std::string string_;
    std::vector<JsonValue> items_;
    std::vector<std::pair<std::string, JsonValue>> members_;
};

// One JSON value filling the whole text (white space around it allowed).
// Throws std::runtime_error naming the byte offset of the first fault;
// nesting deeper than 64 levels is refused rather than recursed into.
JsonValue parse_json(std::string_view text);
// The same for a file's content; the error names the file.
JsonValue read_json_file(const std::string& path);

}  // namespace tavren::ann
