/*
 * Turns the nodes of a parsed JSON document into C++ values and words the failure when a node does
 * not fit. read_record gets a table of keys, targets and stored readers, matches members or
 * elements to it and calls the reader, which for a nested record leads back to read_record. Values
 * go straight into their targets, so a failed read can leave a record partly filled. A false
 * return is passed up at once, which keeps the first failure's message and offset in Context.
 */
#include "shared/records/reader.hpp"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvane::records {

using json::Kind;

namespace {

// Scalars count as read up to their end; a container met where something else was due is
// reported where it starts.
std::size_t offset_of(const Node& node) {
    return node.kind == Kind::Array || node.kind == Kind::Object ? node.start : node.end;
}

void append_debug_string(std::string& out, std::string_view text) {
    out += '"';
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

}  // namespace

std::string unexpected_text(const Node& node) {
    switch (node.kind) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return node.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::Int:
            return fmt::format("integer `{}`", node.num.i);
        case Kind::Uint:
            return fmt::format("integer `{}`", node.num.u);
        case Kind::Float:
            return fmt::format("floating point `{}`", json::float_text(node.num.d));
        case Kind::String: {
            std::string out = "string ";
            append_debug_string(out, node.str);
            return out;
        }
        case Kind::Array:
            return "sequence";
        case Kind::Object:
            return "map";
    }
    return "value";
}

bool Context::fail(std::string message, std::size_t offset) {
    message_ = std::move(message);
    offset_ = offset;
    return false;
}

bool Context::invalid_type(const Node& found, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", unexpected_text(found), expected),
                offset_of(found));
}

bool Context::invalid_value(const Node& found, std::string_view expected) {
    return fail(fmt::format("invalid value: {}, expected {}", unexpected_text(found), expected),
                offset_of(found));
}

// Points at the end of the array, whereas a type mismatch on a container points at its start.
bool Context::invalid_length(std::size_t n, std::string_view expected, const Node& at) {
    return fail(fmt::format("invalid length {}, expected {}", n, expected), at.end);
}

bool Context::custom(const Node& at, std::string message) {
    return fail(std::move(message), offset_of(at));
}

std::string Context::message() const {
    if (!doc_.has_positions()) return message_;
    return message_ + doc_.position_suffix(offset_);
}

// read_doc calls this after reading the value, so a wrong type inside it is reported ahead of
// extra text behind it. npos stands for no extra text.
bool Context::check_trailing() {
    if (doc_.trailing() == Doc::npos) return true;
    return fail("trailing characters", doc_.trailing() + 1);
}

// Keeps views of the keys and a bare pointer to the target, so both must outlive the Fields
// object. The order of calls sets the positions used by the array form.
void Fields::add(Keys keys, ReadFn fn, void* target, bool may_be_missing, bool defaulted) {
    if (count_ == kMaxFields) std::abort();  // a record definition error, found by any test
    entries_[count_++] = FieldEntry{keys.key, keys.alias, fn, target, may_be_missing, defaulted};
}

bool read_record(Context& ctx, const Node& node, const Fields& fields) {
    const Doc& doc = ctx.doc();
    const std::size_t n = fields.size();
    if (node.kind == Kind::Object) {
        // One bit per field index; kMaxFields is 32, so the shifts below stay within 64 bits.
        std::uint64_t seen = 0;
        std::size_t hint = 0;  // members mostly come in declaration order
        for (const Node* m = doc.begin(node); m != doc.end(node); ++m) {
            std::size_t idx = n;
            // The search starts after the last match and wraps round: with n = 3 and hint = 2 it
            // tries 2, 0, 1. hint may equal n, which starts it at 0.
            for (std::size_t k = 0; k < n; ++k) {
                std::size_t i = hint + k < n ? hint + k : hint + k - n;
                const FieldEntry& f = fields[i];
                if (f.key == m->key || (!f.alias.empty() && f.alias == m->key)) {
                    idx = i;
                    break;
                }
            }
            if (idx == n) continue;
            hint = idx + 1;
            const FieldEntry& f = fields[idx];
            // Key and alias share one index, so giving both counts as a repeat. Testing before the
            // read keeps the second value from overwriting the first.
            if (seen & (std::uint64_t{1} << idx)) {
                return ctx.fail(fmt::format("duplicate field `{}`", f.key), m->key_end);
            }
            seen |= std::uint64_t{1} << idx;
            if (!f.read(ctx, *m, f.target)) return false;
        }
        // Runs after the members, so a bad value in a present field is reported before a missing
        // one; of several missing fields, the first declared is named.
        for (std::size_t i = 0; i < n; ++i) {
            const FieldEntry& f = fields[i];
            if (!(seen & (std::uint64_t{1} << i)) && !f.may_be_missing) {
                return ctx.fail(fmt::format("missing field `{}`", f.key), node.end);
            }
        }
        return true;
    }
    if (node.kind == Kind::Array) {
        for (std::size_t i = 0; i < n; ++i) {
            const FieldEntry& f = fields[i];
            // CreatedFolder's third field is defaulted, so [7, "a"] passes, but [7] stops at i = 1
            // with "invalid length 1, expected struct CreatedFolder with 3 elements".
            if (i < node.size) {
                if (!f.read(ctx, doc.child(node, static_cast<std::uint32_t>(i)), f.target))
                    return false;
            } else if (!f.defaulted) {
                return ctx.invalid_length(i,
                                          fmt::format("struct {} with {} element{}",
                                                      fields.record_name(), n, n == 1 ? "" : "s"),
                                          node);
            }
        }
        if (node.size > n) return ctx.invalid_length(node.size, "fewer elements in array", node);
        return true;
    }
    return ctx.invalid_type(node, fmt::format("struct {}", fields.record_name()));
}

bool read_value(Context& ctx, const Node& node, std::string& out) {
    if (node.kind != Kind::String) return ctx.invalid_type(node, "a string");
    out.assign(node.str);
    return true;
}

bool read_value(Context& ctx, const Node& node, bool& out) {
    if (node.kind != Kind::Bool) return ctx.invalid_type(node, "a boolean");
    out = node.boolean;
    return true;
}

namespace {

// A number of the right kind but out of range is an invalid value; a float or non-number is an
// invalid type. For i32, 2147483648 exceeds the maximum 2147483647 and is refused, not truncated.
// Int is tested against the lower bound alone and unsigned targets refuse it outright, so this
// relies on non-negative integers arriving as Uint.
template <class T>
bool read_integer(Context& ctx, const Node& node, T& out, std::string_view expected) {
    using L = std::numeric_limits<T>;
    if (node.kind == Kind::Uint) {
        if (node.num.u > static_cast<std::uint64_t>(L::max()))
            return ctx.invalid_value(node, expected);
        out = static_cast<T>(node.num.u);
        return true;
    }
    if (node.kind == Kind::Int) {
        if constexpr (!L::is_signed) {
            return ctx.invalid_value(node, expected);
        } else {
            if (node.num.i < static_cast<std::int64_t>(L::min()))
                return ctx.invalid_value(node, expected);
            out = static_cast<T>(node.num.i);
            return true;
        }
    }
    return ctx.invalid_type(node, expected);
}

}  // namespace

bool read_value(Context& ctx, const Node& node, std::int64_t& out) {
    return read_integer(ctx, node, out, "i64");
}
bool read_value(Context& ctx, const Node& node, std::int32_t& out) {
    return read_integer(ctx, node, out, "i32");
}
bool read_value(Context& ctx, const Node& node, std::uint64_t& out) {
    return read_integer(ctx, node, out, "u64");
}
bool read_value(Context& ctx, const Node& node, std::uint32_t& out) {
    return read_integer(ctx, node, out, "u32");
}

// Integers are accepted too, but above 2^53 the conversion may round: 9007199254740993 becomes
// 9007199254740992.
bool read_value(Context& ctx, const Node& node, double& out) {
    switch (node.kind) {
        case Kind::Float:
            out = node.num.d;
            return true;
        case Kind::Int:
            out = static_cast<double>(node.num.i);
            return true;
        case Kind::Uint:
            out = static_cast<double>(node.num.u);
            return true;
        default:
            return ctx.invalid_type(node, "f64");
    }
}

// Accepts null like other values, yet a required field of this type still fails in read_record
// when its key is missing.
bool read_value(Context& ctx, const Node& node, nlohmann::ordered_json& out) {
    out = json::to_ordered_json(ctx.doc(), node);
    return true;
}

}  // namespace orvane::records
