// A read-only JSON tree for the strict record reader: made either by parsing text (keeping
// repeated keys, member order and byte positions) or from an already parsed nlohmann value.
// Integers and fractional numbers stay apart (12.0 is a floating point value, never an integer).
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvane::records::json {

enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };

struct Node {
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint32_t size = 0;   // number of children (array elements or object members)
    std::uint32_t first = 0;  // index of the first child in Doc::nodes
    // Byte offsets into the parsed text (0 when the tree came from a parsed value).
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t key_end = 0;
    std::string_view key;  // member key, for a child of an object
    std::string_view str;  // decoded string value
    union {
        std::int64_t i;
        std::uint64_t u;
        double d;
    } num{};

    bool is_integer() const { return kind == Kind::Int || kind == Kind::Uint; }
};

class Doc {
  public:
    // Parses one JSON value from `text`; what follows it is only noted (see trailing()), so that a
    // record's own failure is reported before trailing characters. The failure text carries
    // " at line L column C". `text` must outlive the Doc.
    [[nodiscard]] static std::expected<Doc, std::string> parse(std::string_view text);
    // Wraps a parsed value; strings are viewed, not copied, so `value` must outlive the Doc.
    static Doc from_value(const nlohmann::json& value);
    static Doc from_value(const nlohmann::ordered_json& value);

    const Node& root() const { return nodes_[root_]; }
    const Node& child(const Node& parent, std::uint32_t i) const {
        return nodes_[parent.first + i];
    }
    const Node* begin(const Node& parent) const { return nodes_.data() + parent.first; }
    const Node* end(const Node& parent) const { return nodes_.data() + parent.first + parent.size; }

    bool has_positions() const { return has_positions_; }
    // A parsed value nested deeper than the reader's limit: it is refused as a whole.
    bool too_deep() const { return too_deep_; }
    // Offset of the first non-white-space byte after the value, or npos.
    std::size_t trailing() const { return trailing_; }
    // " at line L column C" for a count of consumed bytes, as the parse failures write it.
    std::string position_suffix(std::size_t offset) const;

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  private:
    friend class Parser;
    friend struct FromValue;
    std::string_view text_;
    std::vector<Node> nodes_;
    std::deque<std::string> owned_;  // decoded strings with escapes; stable addresses
    std::uint32_t root_ = 0;
    std::size_t trailing_ = npos;
    bool has_positions_ = false;
    bool too_deep_ = false;
};

// The same value as an nlohmann tree (member order kept; a repeated key keeps its last value).
nlohmann::ordered_json to_ordered_json(const Doc& doc, const Node& node);
// The same value with members sorted by key and repeated keys collapsed to the last value, as a
// plain parsed tree has them.
nlohmann::json to_json(const Doc& doc, const Node& node);

// "1024.0", "0.5", "1e300" style text of a fractional number in failure messages.
std::string float_text(double value);

}  // namespace orvane::records::json
