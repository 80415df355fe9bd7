// Compact JSON writing for records: members in the order the writer is called, no white space,
// absent optionals as null, UTF-8 kept as is and invalid UTF-8 replaced by U+FFFD (never thrown).
//
//   std::string out;
//   records::JsonWriter w(out);
//   w.begin_object();
//   w.member("id", item.id);           // strings, integers, booleans, doubles, std::optional
//   w.member("error", item.error);     // std::nullopt -> null
//   w.end_object();
//
// A record offers `void write_json(JsonWriter&, const T&)`; records::to_json_text(value) then
// writes it, and a std::vector of records is written as an array.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvane::records {

class JsonWriter {
  public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);

    void value(std::string_view text);
    void value(const std::string& text) { value(std::string_view(text)); }
    void value(const char* text) { value(std::string_view(text)); }
    void value(bool b);
    void value(std::int64_t v);
    void value(std::int32_t v) { value(static_cast<std::int64_t>(v)); }
    void value(std::uint64_t v);
    void value(std::uint32_t v) { value(static_cast<std::uint64_t>(v)); }
    // Shortest text that reads back as the same double; infinities and NaN are written as null.
    void value(double v);
    void value(const nlohmann::ordered_json& v);
    void null();
    // Text that already is one compact JSON value.
    void raw(std::string_view json_text);

    template <class T>
    void value(const std::optional<T>& v) {
        if (v) {
            value(*v);
        } else {
            null();
        }
    }
    template <class T>
    void value(const std::vector<T>& list) {
        begin_array();
        for (const auto& e : list) value(e);
        end_array();
    }
    template <class T>
    requires requires(JsonWriter& w, const T& t) { write_json(w, t); }
    void value(const T& record) { write_json(*this, record); }

    template <class T>
    void member(std::string_view name, const T& v) {
        key(name);
        value(v);
    }

  private:
    void separate() {
        if (need_comma_) out_ += ',';
    }
    std::string& out_;
    bool need_comma_ = false;
};

// Appends `text` as a JSON string; invalid UTF-8 becomes U+FFFD.
void append_json_string_lossy(std::string& out, std::string_view text);

template <class T>
std::string to_json_text(const T& value) {
    std::string out;
    JsonWriter w(out);
    w.value(value);
    return out;
}

}  // namespace orvane::records
