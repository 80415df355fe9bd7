// The strict record reader: every record the program reads from JSON goes through here, so that
// command arguments and web-service bodies fail with the same, exact texts.
//
// Two entry points, one implementation:
//   records::read<T>(value)      a parsed nlohmann value (command arguments). Members are visited
//                                in the value's own order (sorted keys for nlohmann::json).
//   records::read_text<T>(text)  raw text (web-service bodies). A repeated key is refused, only
//                                white space may follow the value, and every failure ends with
//                                " at line L column C".
// Both give std::expected<T, std::string>; the error is the message the callers pass on.
//
// A record is any struct with a `describe` function found by argument-dependent lookup:
//
// clang-format off
//   struct Folder { std::int64_t id = 0; std::string name; std::optional<std::int64_t> parent; };
//   void describe(records::Fields& f, Folder& r) {
//       f.name("Folder");                   // "struct Folder", "struct Folder with 3 elements"
//       f.field("id", r.id);                // required: missing key -> "missing field `id`"
//       f.field({"name", "nome"}, r.name);  // alias: both given -> "duplicate field `name`"
//       f.field("parent_id", r.parent);     // std::optional: missing or null -> absent
//   }
// clang-format on
//
//   f.field(key, target)      required unless `target` is a std::optional (then missing = absent).
//                             In the array form the element must be there (null for absent).
//   f.defaulted(key, target)  missing key keeps target's current value (set the default in the
//                             struct); in the array form it may be cut off the end.
//
// Objects are read by exact key (unknown keys skipped), arrays by position in declaration order
// ("invalid length n, expected struct X with N elements"; too many: "invalid length n, expected
// fewer elements in array"). Field types: std::string ("a string"), bool ("a boolean"),
// std::int64_t ("i64"), std::int32_t ("i32"), std::uint64_t ("u64"), std::uint32_t ("u32"),
// double ("f64", any number), std::optional<T>, std::vector<T> ("a sequence"),
// nlohmann::ordered_json (any value), nested records, and any type with its
// own `bool read_value(records::Context&, const json::Node&, T&)` overload. Nothing is
// converted: 12.0 is no integer, "12" no number.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "shared/records/json_doc.hpp"

namespace orvane::records {

using json::Doc;
using json::Node;

// Collects the first failure of a reading and where it happened.
class Context {
  public:
    explicit Context(const Doc& doc) : doc_(doc) {}

    const Doc& doc() const { return doc_; }

    // Each returns false so a reader can `return ctx.invalid_type(...)`.
    bool fail(std::string message, std::size_t offset);
    bool invalid_type(const Node& found, std::string_view expected);
    bool invalid_value(const Node& found, std::string_view expected);
    bool invalid_length(std::size_t n, std::string_view expected, const Node& at);
    bool custom(const Node& at, std::string message);

    // The failure text, with the position when the input was text.
    std::string message() const;
    // After a successful read: refuses anything but white space after the value.
    bool check_trailing();

  private:
    const Doc& doc_;
    std::string message_;
    std::size_t offset_ = 0;
};

// Describes the value in failure texts: "integer `5`", "string \"a\"", "sequence", ...
std::string unexpected_text(const Node& node);

using ReadFn = bool (*)(Context&, const Node&, void*);

struct FieldEntry {
    std::string_view key;
    std::string_view alias;
    ReadFn read = nullptr;
    void* target = nullptr;
    bool may_be_missing = false;  // an optional field: a missing key leaves it absent
    bool defaulted = false;       // keeps its default when missing, may be cut off an array's end
};

struct Keys {
    Keys(const char* k) : key(k) {}  // NOLINT: a plain key converts
    Keys(std::string_view k) : key(k) {}
    Keys(const char* k, const char* a) : key(k), alias(a) {}
    std::string_view key;
    std::string_view alias;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
bool read_erased(Context& ctx, const Node& node, void* target);

class Fields {
  public:
    static constexpr std::size_t kMaxFields = 32;

    void name(std::string_view record_name) { name_ = record_name; }

    template <class T>
    void field(Keys keys, T& target) {
        add(keys, &read_erased<T>, &target, is_optional<T>::value, false);
    }
    template <class T>
    void defaulted(Keys keys, T& target) {
        add(keys, &read_erased<T>, &target, true, true);
    }

    std::string_view record_name() const { return name_; }
    std::size_t size() const { return count_; }
    const FieldEntry& operator[](std::size_t i) const { return entries_[i]; }

  private:
    void add(Keys keys, ReadFn fn, void* target, bool may_be_missing, bool defaulted);

    std::string_view name_;
    std::array<FieldEntry, kMaxFields> entries_{};
    std::size_t count_ = 0;
};

// The object and array forms over the described fields.
bool read_record(Context& ctx, const Node& node, const Fields& fields);

template <class T>
concept Describable = requires(Fields& f, T& t) {
    describe(f, t);
};

// Element readers.
bool read_value(Context& ctx, const Node& node, std::string& out);
bool read_value(Context& ctx, const Node& node, bool& out);
bool read_value(Context& ctx, const Node& node, std::int64_t& out);
bool read_value(Context& ctx, const Node& node, std::int32_t& out);
bool read_value(Context& ctx, const Node& node, std::uint64_t& out);
bool read_value(Context& ctx, const Node& node, std::uint32_t& out);
bool read_value(Context& ctx, const Node& node, double& out);
// Any JSON value, kept as a tree (member order kept).
bool read_value(Context& ctx, const Node& node, nlohmann::ordered_json& out);

template <Describable T>
bool read_value(Context& ctx, const Node& node, T& out) {
    Fields fields;
    describe(fields, out);
    return read_record(ctx, node, fields);
}

template <class T>
bool read_value(Context& ctx, const Node& node, std::optional<T>& out) {
    if (node.kind == json::Kind::Null) {
        out.reset();
        return true;
    }
    T value{};
    if (!read_value(ctx, node, value)) return false;
    out = std::move(value);
    return true;
}

template <class T>
bool read_value(Context& ctx, const Node& node, std::vector<T>& out) {
    if (node.kind != json::Kind::Array) return ctx.invalid_type(node, "a sequence");
    std::vector<T> items;
    items.reserve(node.size);
    for (const Node* e = ctx.doc().begin(node); e != ctx.doc().end(node); ++e) {
        T item{};
        if (!read_value(ctx, *e, item)) return false;
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return true;
}

template <class T>
bool read_erased(Context& ctx, const Node& node, void* target) {
    return read_value(ctx, node, *static_cast<T*>(target));
}

// Reads a whole document's root value as T.
template <class T>
std::expected<T, std::string> read_doc(const Doc& doc) {
    Context ctx(doc);
    T out{};
    if (doc.too_deep()) return std::unexpected(std::string("recursion limit exceeded"));
    if (!read_value(ctx, doc.root(), out) || !ctx.check_trailing()) {
        return std::unexpected(ctx.message());
    }
    return out;
}

// Reads one node of a document (a member of a page, an element of a list) as T.
template <class T>
std::expected<T, std::string> read_node(const Doc& doc, const Node& node) {
    Context ctx(doc);
    T out{};
    if (doc.too_deep()) return std::unexpected(std::string("recursion limit exceeded"));
    if (!read_value(ctx, node, out)) return std::unexpected(ctx.message());
    return out;
}

template <class T>
std::expected<T, std::string> read(const nlohmann::json& value) {
    return read_doc<T>(Doc::from_value(value));
}

template <class T>
std::expected<T, std::string> read(const nlohmann::ordered_json& value) {
    return read_doc<T>(Doc::from_value(value));
}

template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
    auto doc = Doc::parse(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return read_doc<T>(*doc);
}

}  // namespace orvane::records
