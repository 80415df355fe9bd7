/*
 * Reads JSON text, or an existing nlohmann value, into a flat array of nodes and converts nodes
 * back to nlohmann values. `Parser` and `FromValue` build the same layout: the children of a
 * container lie side by side in `nodes_`, the container records the first index and the count, and
 * the root is pushed last. Strings are mostly views into the source, so the source has to outlive
 * the `Doc`; strings with escapes are decoded into `owned_`. Parse failures travel up as a message
 * with a byte offset, which becomes a line and column at the very end.
 */
#include "shared/records/json_doc.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvane::records::json {

namespace {

// Bounds the recursion, and with it the use of the call stack, for nested input.
constexpr int kDepthLimit = 128;

// Just the four bytes JSON allows between tokens. `std::isspace` would also accept form feed and
// vertical tab and depends on the locale.
bool is_space(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// Does not check `cp`, so the caller must have joined surrogate pairs first. U+20AC takes the
// three-byte branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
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

// Length of the valid UTF-8 sequence starting at s[i] (i < n, s[i] >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* s, std::size_t i, std::size_t n) {
    unsigned char c = s[i];
    // The bound is tested before the byte is read, so a sequence cut off by the end of the text
    // yields 0.
    auto cont = [&](std::size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
    // Lead bytes C0 and C1 are left out because they could only encode ASCII in two bytes, which
    // is overlong.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        unsigned char c1 = s[i + 1];
        if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
        if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        unsigned char c1 = s[i + 1];
        // F0 with a second byte below 0x90 would be overlong, and F4 with one from 0x90 up would
        // lie beyond U+10FFFF, the last code point.
        if (c == 0xF0 && c1 < 0x90) return 0;
        if (c == 0xF4 && c1 >= 0x90) return 0;
        return 4;
    }
    return 0;
}

// `message` is a bare pointer, so it must name a string literal. `offset` is the number of bytes
// counted as read, which `position_suffix` turns into a position.
struct Failure {
    const char* message;
    std::size_t offset;
};

}  // namespace

std::string Doc::position_suffix(std::size_t offset) const {
    if (offset > text_.size()) offset = text_.size();
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text_[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format(" at line {} column {}", line, column);
}

// Recursive descent over the text. Children are collected on a scratch stack and moved into the
// node array as one block when their container closes, so every container's children are
// contiguous.
class Parser {
  public:
    // Keeps just a pointer and a length, and the nodes keep views into the same bytes.
    Parser(Doc& doc, std::string_view text) : doc_(doc), s_(text.data()), n_(text.size()) {}

    std::expected<void, Failure> run() {
        Node root;
        if (auto r = value(root, 0); !r) return r;
        // Pushed after all descendants have been placed, so the root is the last node.
        doc_.nodes_.push_back(root);
        doc_.root_ = static_cast<std::uint32_t>(doc_.nodes_.size() - 1);
        skip_space();
        // Text after the value is not a failure here. Its first byte is recorded instead, so "1 x"
        // succeeds with `trailing_` at 2, and `npos` means that only white space followed.
        doc_.trailing_ = p_ < n_ ? p_ : Doc::npos;
        return {};
    }

  private:
    using Result = std::expected<void, Failure>;

    // A failure at the byte under the cursor counts that byte as read; at the end of the text the
    // position is the end.
    std::unexpected<Failure> at_peek(const char* message) const {
        return std::unexpected(Failure{message, p_ < n_ ? p_ + 1 : n_});
    }
    std::unexpected<Failure> at_eof(const char* message) const {
        return std::unexpected(Failure{message, n_});
    }

    void skip_space() {
        while (p_ < n_ && is_space(s_[p_])) ++p_;
    }

    // Skips leading white space itself, then chooses by the first byte. `start` and `end` enclose
    // the value without that space: "  12 " gives 2 and 4. `end` is set only on success.
    Result value(Node& out, int depth) {
        skip_space();
        if (p_ >= n_) return at_eof("EOF while parsing a value");
        out.start = static_cast<std::uint32_t>(p_);
        char c = s_[p_];
        Result r;
        switch (c) {
            case '{':
                r = object(out, depth);
                break;
            case '[':
                r = array(out, depth);
                break;
            case '"':
                out.kind = Kind::String;
                r = string(out.str);
                break;
            case 't':
                r = literal("true", out, Kind::Bool, true);
                break;
            case 'f':
                r = literal("false", out, Kind::Bool, false);
                break;
            case 'n':
                r = literal("null", out, Kind::Null, false);
                break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    r = number(out);
                } else {
                    return at_peek("expected value");
                }
        }
        if (!r) return r;
        out.end = static_cast<std::uint32_t>(p_);
        return {};
    }

    // The switch in `value` has already matched the first letter, so comparing starts at the
    // second. "tru" fails as end of text, "trux" with "expected ident" at the `x`.
    Result literal(std::string_view word, Node& out, Kind kind, bool b) {
        ++p_;
        for (std::size_t k = 1; k < word.size(); ++k) {
            if (p_ >= n_) return at_eof("EOF while parsing a value");
            if (s_[p_] != word[k]) return at_peek("expected ident");
            ++p_;
        }
        out.kind = kind;
        out.boolean = b;
        return {};
    }

    // Checks the grammar while moving the cursor and sums up the integer digits on the way. Plain
    // integers that fit become `Uint` or `Int`; the rest is converted again from the full text as
    // floating point.
    Result number(Node& out) {
        std::size_t begin = p_;
        bool negative = false;
        if (s_[p_] == '-') {
            negative = true;
            ++p_;
        }
        if (p_ >= n_) return at_eof("EOF while parsing a value");
        if (s_[p_] < '0' || s_[p_] > '9') return at_peek("invalid number");
        bool overflow = false;
        std::uint64_t mag = 0;
        if (s_[p_] == '0') {
            ++p_;
            // JSON forbids leading zeros, so "01" is refused at its second digit, while "0" and
            // "0.5" pass.
            if (p_ < n_ && s_[p_] >= '0' && s_[p_] <= '9') return at_peek("invalid number");
        } else {
            while (p_ < n_ && s_[p_] >= '0' && s_[p_] <= '9') {
                auto digit = static_cast<std::uint64_t>(s_[p_] - '0');
                // Tests before multiplying whether `mag * 10 + digit` still fits.
                // 18446744073709551615 passes; with a last digit of 6 the flag is set. `mag` then
                // wraps, but it is not used once `overflow` is true.
                if (mag > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
                mag = mag * 10 + digit;
                ++p_;
            }
        }
        bool fractional = false;
        if (p_ < n_ && s_[p_] == '.') {
            fractional = true;
            ++p_;
            if (p_ >= n_) return at_eof("EOF while parsing a value");
            if (s_[p_] < '0' || s_[p_] > '9') return at_peek("invalid number");
            while (p_ < n_ && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
        }
        if (p_ < n_ && (s_[p_] == 'e' || s_[p_] == 'E')) {
            fractional = true;
            ++p_;
            if (p_ < n_ && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
            if (p_ >= n_) return at_eof("EOF while parsing a value");
            if (s_[p_] < '0' || s_[p_] > '9') return at_peek("invalid number");
            while (p_ < n_ && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
        }
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        // A negative number may reach 2^63, one more than a positive `int64_t` can hold. That
        // value is assigned directly, because negating it after a cast would overflow. "-0"
        // becomes the integer 0 and loses its sign.
        if (!fractional && !overflow && (!negative || mag <= kMinMagnitude)) {
            if (negative) {
                out.kind = Kind::Int;
                out.num.i = mag == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(mag);
            } else {
                out.kind = Kind::Uint;
                out.num.u = mag;
            }
            return {};
        }
        // Integers beyond 64 bits are read as floating point values, like fractions.
        double d = 0;
        auto [ptr, ec] = std::from_chars(s_ + begin, s_ + p_, d);
        // `from_chars` reports this same error for both ends of the range, so the spelling has to
        // tell them apart: "1e-400" becomes 0.0, "1e400" fails.
        if (ec == std::errc::result_out_of_range) {
            // Too small a magnitude reads as zero; too large a one is refused.
            std::string_view lit(s_ + begin, p_ - begin);
            auto e = lit.find_first_of("eE");
            bool tiny = e != std::string_view::npos ? lit[e + 1] == '-'
                                                    : lit.substr(negative ? 1 : 0, 1) == "0";
            if (!tiny) return std::unexpected(Failure{"number out of range", p_});
            d = negative ? -0.0 : 0.0;
        } else if (ec != std::errc() || ptr != s_ + p_) {
            return std::unexpected(Failure{"invalid number", p_});
        }
        if (std::isinf(d)) return std::unexpected(Failure{"number out of range", p_});
        out.kind = Kind::Float;
        out.num.d = d;
        return {};
    }

    // Reads exactly four hex digits from the cursor and leaves it behind them. "20ac" builds up as
    // 0x2, 0x20, 0x20A, 0x20AC.
    Result hex4(std::uint32_t& cp) {
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            if (p_ >= n_) return at_eof("EOF while parsing a string");
            char c = s_[p_];
            std::uint32_t v;
            if (c >= '0' && c <= '9') {
                v = static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v = static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v = static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return at_peek("invalid escape");
            }
            cp = cp * 16 + v;
            ++p_;
        }
        return {};
    }

    // Works in two passes over one string. While no backslash is met, the result is a view into
    // the source and nothing is copied; the first backslash switches to a decoded copy.
    Result string(std::string_view& out) {
        ++p_;  // opening quote
        std::size_t begin = p_;
        const auto* u = reinterpret_cast<const unsigned char*>(s_);
        // Fast path: no escapes.
        while (p_ < n_) {
            unsigned char c = u[p_];
            if (c == '"') {
                out = std::string_view(s_ + begin, p_ - begin);
                ++p_;
                return {};
            }
            if (c == '\\') break;
            if (c < 0x20)
                return at_peek("control character (\\u0000-\\u001F) found while parsing a string");
            if (c >= 0x80) {
                // Steps over the whole sequence at once, so continuation bytes are never tested on
                // their own.
                std::size_t len = utf8_sequence(u, p_, n_);
                if (len == 0) return at_peek("invalid unicode code point");
                p_ += len;
            } else {
                ++p_;
            }
        }
        if (p_ >= n_) return at_eof("EOF while parsing a string");
        // Starts the copy with the bytes already checked. Views of these buffers are kept while
        // later strings are added, so `owned_` must hold its elements in place as it grows.
        std::string& buf = doc_.owned_.emplace_back(s_ + begin, p_ - begin);
        while (p_ < n_) {
            unsigned char c = u[p_];
            if (c == '"') {
                // The view is taken only when the text is complete, since an append may move the
                // buffer.
                out = buf;
                ++p_;
                return {};
            }
            if (c == '\\') {
                ++p_;
                if (p_ >= n_) return at_eof("EOF while parsing a string");
                char e = s_[p_];
                // The escape letter is consumed before the switch, so the offset of an "invalid
                // escape" failure counts it as read.
                ++p_;
                switch (e) {
                    case '"':
                        buf += '"';
                        break;
                    case '\\':
                        buf += '\\';
                        break;
                    case '/':
                        buf += '/';
                        break;
                    case 'b':
                        buf += '\b';
                        break;
                    case 'f':
                        buf += '\f';
                        break;
                    case 'n':
                        buf += '\n';
                        break;
                    case 'r':
                        buf += '\r';
                        break;
                    case 't':
                        buf += '\t';
                        break;
                    case 'u': {
                        std::uint32_t cp = 0;
                        if (auto r = hex4(cp); !r) return r;
                        // A low surrogate may only follow a high one, so meeting it first is an
                        // error.
                        if (cp >= 0xDC00 && cp <= 0xDFFF) {
                            return std::unexpected(
                                Failure{"lone leading surrogate in hex escape", p_});
                        }
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (p_ + 1 >= n_ || s_[p_] != '\\' || s_[p_ + 1] != 'u') {
                                return std::unexpected(
                                    Failure{"lone leading surrogate in hex escape", p_});
                            }
                            p_ += 2;
                            std::uint32_t low = 0;
                            if (auto r = hex4(low); !r) return r;
                            if (low < 0xDC00 || low > 0xDFFF) {
                                return std::unexpected(
                                    Failure{"lone leading surrogate in hex escape", p_});
                            }
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        }
                        append_utf8(buf, cp);
                        break;
                    }
                    default:
                        return std::unexpected(Failure{"invalid escape", p_});
                }
                continue;
            }
            if (c < 0x20)
                return at_peek("control character (\\u0000-\\u001F) found while parsing a string");
            if (c >= 0x80) {
                std::size_t len = utf8_sequence(u, p_, n_);
                if (len == 0) return at_peek("invalid unicode code point");
                buf.append(s_ + p_, len);
                p_ += len;
            } else {
                buf += static_cast<char>(c);
                ++p_;
            }
        }
        return at_eof("EOF while parsing a string");
    }

    // Moves the children from `base` upwards into `nodes_` and cuts the stack back. For [1,[2,3]]
    // the inner list closes first and places 2 and 3 at index 0; the outer one then places 1 and
    // the inner list at index 2, and the root ends up at 4.
    void close(Node& out, std::size_t base) {
        out.first = static_cast<std::uint32_t>(doc_.nodes_.size());
        out.size = static_cast<std::uint32_t>(stack_.size() - base);
        doc_.nodes_.insert(doc_.nodes_.end(), stack_.begin() + static_cast<std::ptrdiff_t>(base),
                           stack_.end());
        stack_.resize(base);
    }

    Result array(Node& out, int depth) {
        // Depth starts at 0, so 128 nested containers are accepted and the next one is refused
        // before any recursion.
        if (depth >= kDepthLimit) return at_peek("recursion limit exceeded");
        out.kind = Kind::Array;
        ++p_;
        // Entries below `base` belong to enclosing containers that are still open and must stay
        // untouched.
        std::size_t base = stack_.size();
        skip_space();
        if (p_ >= n_) return at_eof("EOF while parsing a list");
        if (s_[p_] == ']') {
            ++p_;
            close(out, base);
            return {};
        }
        while (true) {
            // A local node is filled first, because nested values push to `stack_` and may
            // reallocate it, which would break a reference into it.
            Node child;
            if (auto r = value(child, depth + 1); !r) return r;
            stack_.push_back(child);
            skip_space();
            if (p_ >= n_) return at_eof("EOF while parsing a list");
            if (s_[p_] == ']') {
                ++p_;
                close(out, base);
                return {};
            }
            if (s_[p_] != ',') return at_peek("expected `,` or `]`");
            ++p_;
            skip_space();
            // Without this test "[1,]" would fail as "expected value". At the end of the text the
            // next `value` call reports the failure.
            if (p_ < n_ && s_[p_] == ']') return at_peek("trailing comma");
        }
    }

    // Members keep their text order, and a repeated key gets a node of its own each time. Nothing
    // is merged at this stage.
    Result object(Node& out, int depth) {
        if (depth >= kDepthLimit) return at_peek("recursion limit exceeded");
        out.kind = Kind::Object;
        ++p_;
        std::size_t base = stack_.size();
        skip_space();
        if (p_ >= n_) return at_eof("EOF while parsing an object");
        if (s_[p_] == '}') {
            ++p_;
            close(out, base);
            return {};
        }
        while (true) {
            if (p_ >= n_) return at_eof("EOF while parsing an object");
            if (s_[p_] != '"') return at_peek("key must be a string");
            std::string_view key;
            if (auto r = string(key); !r) return r;
            // Taken before white space is skipped, so it lies just behind the closing quote of the
            // key.
            auto key_end = static_cast<std::uint32_t>(p_);
            skip_space();
            if (p_ >= n_) return at_eof("EOF while parsing an object");
            if (s_[p_] != ':') return at_peek("expected `:`");
            ++p_;
            Node child;
            if (auto r = value(child, depth + 1); !r) return r;
            child.key = key;
            child.key_end = key_end;
            stack_.push_back(child);
            skip_space();
            if (p_ >= n_) return at_eof("EOF while parsing an object");
            if (s_[p_] == '}') {
                ++p_;
                close(out, base);
                return {};
            }
            if (s_[p_] != ',') return at_peek("expected `,` or `}`");
            ++p_;
            skip_space();
            if (p_ < n_ && s_[p_] == '}') return at_peek("trailing comma");
        }
    }

    Doc& doc_;
    const char* s_;
    std::size_t n_;
    std::size_t p_ = 0;
    std::vector<Node> stack_;
};

// Unescaped strings in the result point into `text`, which therefore has to live as long as the
// `Doc`. On failure the partly filled document is dropped and only the message with its position
// is returned.
std::expected<Doc, std::string> Doc::parse(std::string_view text) {
    Doc doc;
    doc.text_ = text;
    doc.has_positions_ = true;
    // Offsets and node indexes are stored in 32 bits, so longer text is refused before any cast
    // could truncate them.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(std::string("input too large"));
    }
    // A rough guess that saves reallocations; the array still grows when there are more nodes.
    doc.nodes_.reserve(text.size() / 16 + 4);
    Parser parser(doc, text);
    if (auto r = parser.run(); !r) {
        return std::unexpected(std::string(r.error().message) +
                               doc.position_suffix(r.error().offset));
    }
    return doc;
}

// Builds the node layout of `Parser` from a value in memory. The methods are templates because
// `json` and `ordered_json` are different types.
struct FromValue {
    Doc& doc;

    template <class J>
    void fill(Node& out, const J& v, int depth = 0) {
        using T = nlohmann::detail::value_t;
        // There is no error return here, so excess depth only raises a flag and leaves this node
        // unfilled, although its parent still counts it.
        if (depth > kDepthLimit) {
            doc.too_deep_ = true;
            return;
        }
        switch (v.type()) {
            case T::null:
            case T::discarded:
                out.kind = Kind::Null;
                break;
            case T::boolean:
                out.kind = Kind::Bool;
                out.boolean = v.template get<bool>();
                break;
            case T::number_integer: {
                auto i = v.template get<std::int64_t>();
                // Non-negative integers become `Uint`, as in `Parser::number`, so 5 has the same
                // kind whether it was parsed or converted.
                if (i >= 0) {
                    out.kind = Kind::Uint;
                    out.num.u = static_cast<std::uint64_t>(i);
                } else {
                    out.kind = Kind::Int;
                    out.num.i = i;
                }
                break;
            }
            case T::number_unsigned:
                out.kind = Kind::Uint;
                out.num.u = v.template get<std::uint64_t>();
                break;
            case T::number_float:
                out.kind = Kind::Float;
                out.num.d = v.template get<double>();
                break;
            case T::string:
                out.kind = Kind::String;
                // Stores a view of the string inside the source value, without a copy.
                out.str = v.template get_ref<const std::string&>();
                break;
            case T::binary:
                out.kind = Kind::Array;
                break;
            case T::array: {
                out.kind = Kind::Array;
                // Children are filled in a local vector, since the recursion appends to `nodes_`
                // and would both move and split a block built there directly.
                std::vector<Node> children(v.size());
                std::size_t k = 0;
                for (const auto& e : v) fill(children[k++], e, depth + 1);
                place(out, children);
                break;
            }
            case T::object: {
                out.kind = Kind::Object;
                std::vector<Node> children(v.size());
                std::size_t k = 0;
                for (auto it = v.begin(); it != v.end(); ++it) {
                    fill(children[k], it.value(), depth + 1);
                    children[k].key = it.key();
                    ++k;
                }
                place(out, children);
                break;
            }
        }
    }

    // Must run after all children are filled, so that their own descendants already lie in
    // `nodes_` and this block stays contiguous.
    void place(Node& out, const std::vector<Node>& children) {
        out.first = static_cast<std::uint32_t>(doc.nodes_.size());
        out.size = static_cast<std::uint32_t>(children.size());
        doc.nodes_.insert(doc.nodes_.end(), children.begin(), children.end());
    }

    template <class J>
    Doc run(const J& v) {
        Node root;
        fill(root, v);
        doc.nodes_.push_back(root);
        doc.root_ = static_cast<std::uint32_t>(doc.nodes_.size() - 1);
        // `doc` is a reference member, so without `std::move` the return would copy. The caller's
        // document is emptied by this.
        return std::move(doc);
    }
};

// The value must outlive the result. `has_positions_` is not set here, because there is no text
// that `start` and `end` could refer to. Members arrive sorted by key, the order in which
// `nlohmann::json` holds them.
Doc Doc::from_value(const nlohmann::json& value) {
    Doc doc;
    return FromValue{doc}.run(value);
}

// Differs from the overload above in that members keep their insertion order.
Doc Doc::from_value(const nlohmann::ordered_json& value) {
    Doc doc;
    return FromValue{doc}.run(value);
}

namespace {

// Copies a node and everything below it, so the result no longer depends on the document or its
// source text.
template <class J>
J convert(const Doc& doc, const Node& node) {
    switch (node.kind) {
        case Kind::Null:
            return J(nullptr);
        case Kind::Bool:
            return J(node.boolean);
        case Kind::Int:
            return J(node.num.i);
        case Kind::Uint:
            return J(node.num.u);
        case Kind::Float:
            return J(node.num.d);
        case Kind::String:
            return J(std::string(node.str));
        case Kind::Array: {
            J out = J::array();
            for (const Node* c = doc.begin(node); c != doc.end(node); ++c) {
                out.push_back(convert<J>(doc, *c));
            }
            return out;
        }
        case Kind::Object: {
            J out = J::object();
            for (const Node* c = doc.begin(node); c != doc.end(node); ++c) {
                // Assigning by key lets the last duplicate win: {"a":1,"a":3} becomes {"a":3}.
                out[std::string(c->key)] = convert<J>(doc, *c);
            }
            return out;
        }
    }
    return J(nullptr);
}

}  // namespace

nlohmann::ordered_json to_ordered_json(const Doc& doc, const Node& node) {
    return convert<nlohmann::ordered_json>(doc, node);
}

nlohmann::json to_json(const Doc& doc, const Node& node) {
    return convert<nlohmann::json>(doc, node);
}

// Writes the value without an exponent and always with a decimal point, so that it still reads as
// a floating point number: 2 gives "2.0" and 1e-7 gives "0.0000001".
std::string float_text(double value) {
    // NaN and the infinities are handled first; further down they would get ".0" appended.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Fixed notation can be long: the largest double has 309 digits before the point, and the
    // smallest needs 324 places after it.
    char buf[400];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string out = ec == std::errc() ? std::string(buf, ptr) : fmt::format("{}", value);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

}  // namespace orvane::records::json
