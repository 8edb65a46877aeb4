// MessagePack value tree, for the test probe: host objects and bytes to a
// tree of values and back, by the same rules as the direct host codec
// (msgpack.hpp), and the value kinds no host object produces (Binary,
// Float32, Extension). Strings read from malformed UTF-8 are kept, marked
// invalid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module/core.hpp"
#include "persist/msgpack.hpp"

namespace lvx::msgpack {

struct Value {
    Type type = Type::Nil;
    bool boolean = false;     // Boolean
    bool negative = false;    // Integer: the value is `i` (< 0); otherwise `u`
    bool valid_utf8 = true;   // String: false when read from malformed UTF-8
    std::int8_t ext_type = 0; // Extension
    std::uint64_t u = 0;      // Integer, non-negative form
    std::int64_t i = 0;       // Integer, negative form
    float f32 = 0.0f;         // Float32
    double f64 = 0.0;         // Float64
    std::string bytes;        // String, Binary, Extension payload
    // Array: the elements. Map: keys and values interleaved
    // (key 0, value 0, key 1, value 1, ...).
    std::vector<Value> items;

    static Value nil() { return Value{}; }
    static Value of_bool(bool b);
    static Value of_uint(std::uint64_t v);
    static Value of_int(std::int64_t v);
    static Value of_f64(double v);
    static Value of_str(std::string_view s);
    static Value of_bin(std::string_view s);
    static Value array();
    static Value map();

    bool is_integer() const noexcept { return type == Type::Integer; }
    std::size_t map_size() const noexcept { return items.size() / 2; }
    const Value& key(std::size_t k) const noexcept { return items[2 * k]; }
    const Value& val(std::size_t k) const noexcept { return items[2 * k + 1]; }
    void push_entry(Value k, Value v);
};

// Host object -> value. Throws PyErrorSet as Writer::put_host does.
Value from_host(PyObject* obj);

// Value -> new host object. Throws PyErrorSet (TypeError for a key that
// becomes a list or dict).
Ref to_host(const Value& v);

// Writes a value tree.
void put_tree(Writer& w, const Value& v);

// Value -> bytes. RuntimeError "msgpack encode: error while writing
// multi-byte MessagePack value" when a length cannot be represented.
Ref encode(const Value& v);

// First value of `data`, or nullopt when the read fails.
std::optional<Value> decode(std::string_view data);

}  // namespace lvx::msgpack
