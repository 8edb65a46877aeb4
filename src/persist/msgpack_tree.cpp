// MessagePack value tree: a sink of the host conversion rules, a visitor of
// the byte walk, and its own writer and host conversion.
#include "persist/msgpack_tree.hpp"

#include "persist/msgpack_convert.hpp"

namespace lvx::msgpack {

Value Value::of_bool(bool b) {
    Value v;
    v.type = Type::Boolean;
    v.boolean = b;
    return v;
}
Value Value::of_uint(std::uint64_t x) {
    Value v;
    v.type = Type::Integer;
    v.u = x;
    return v;
}
// Any value of 0 or more is stored in the unsigned form, so `negative` is set only below zero.
// of_int(5) gives u = 5, and of_int(-5) gives i = -5 with negative true. put_tree and to_host pick
// the form by that flag alone.
Value Value::of_int(std::int64_t x) {
    if (x >= 0) return of_uint(static_cast<std::uint64_t>(x));
    Value v;
    v.type = Type::Integer;
    v.negative = true;
    v.i = x;
    return v;
}
Value Value::of_f64(double x) {
    Value v;
    v.type = Type::Float64;
    v.f64 = x;
    return v;
}
Value Value::of_str(std::string_view s) {
    Value v;
    v.type = Type::String;
    v.bytes.assign(s);
    return v;
}
Value Value::of_bin(std::string_view s) {
    Value v;
    v.type = Type::Binary;
    v.bytes.assign(s);
    return v;
}
Value Value::array() {
    Value v;
    v.type = Type::Array;
    return v;
}
Value Value::map() {
    Value v;
    v.type = Type::Map;
    return v;
}
// Each map entry is two consecutive items, key first; map_size, key and val index `items` by
// halves because of this layout.
void Value::push_entry(Value k, Value v) {
    items.push_back(std::move(k));
    items.push_back(std::move(v));
}

// Writes depth-first, each container header before its elements. A length too large for
// MessagePack only marks the writer failed, so the error shows up in finish.
void put_tree(Writer& w, const Value& v) {
    switch (v.type) {
        case Type::Nil: w.put_nil(); break;
        case Type::Boolean: w.put_bool(v.boolean); break;
        case Type::Integer:
            if (v.negative) {
                w.put_int(v.i);
            } else {
                w.put_uint(v.u);
            }
            break;
        case Type::Float32: w.put_f32(v.f32); break;
        case Type::Float64: w.put_f64(v.f64); break;
        case Type::String: w.put_str(v.bytes); break;
        case Type::Binary: w.put_bin(v.bytes); break;
        case Type::Extension: w.put_ext(v.ext_type, v.bytes); break;
        case Type::Array:
            w.put_array_header(v.items.size());
            for (const Value& item : v.items) put_tree(w, item);
            break;
        case Type::Map:
            // The header counts pairs (items.size() / 2), while the loop writes every item,
            // alternating key and value.
            w.put_map_header(v.map_size());
            for (const Value& item : v.items) put_tree(w, item);
            break;
    }
}

Ref encode(const Value& v) {
    Writer w;
    put_tree(w, v);
    return w.finish();
}

namespace {

// Builds a tree in `root` from the callbacks of detail::convert. Each value goes into the slot
// that slot() hands out, and containers stay on `open` until their end call.
struct TreeSink {
    Value root;
    std::vector<Value*> open;  // containers being filled, innermost last

    // With no container open, the value is the root itself. Otherwise a new Nil element is
    // appended to the innermost container, and the caller overwrites it.
    Value& slot() {
        if (open.empty()) return root;
        return open.back()->items.emplace_back();
    }
    void nil() { slot() = Value::nil(); }
    void boolean(bool b) { slot() = Value::of_bool(b); }
    void integer(long long v) { slot() = Value::of_int(v); }
    void f64(double d) { slot() = Value::of_f64(d); }
    void str(std::string_view s) {
        Value& v = slot();
        v.type = Type::String;
        v.bytes.assign(s);
    }
    // The container is typed in its slot and pushed onto `open`, so the element callbacks that
    // follow land inside it. The returned 0 and the end arguments go unused here.
    int begin_array(std::size_t) {
        Value& v = slot();
        v.type = Type::Array;
        open.push_back(&v);
        return 0;
    }
    void end_array(int, std::size_t, std::size_t) { open.pop_back(); }
    int begin_map(std::size_t) {
        Value& v = slot();
        v.type = Type::Map;
        open.push_back(&v);
        return 0;
    }
    void end_map(int, std::size_t, std::size_t) { open.pop_back(); }
    void expect_more(int, std::size_t, std::size_t) {}
    // Adds the leading run of exact float objects in items[0, n) as Float64 values and stops at
    // the first other object. It returns the count: for 1.0, 2.0, 'x' it adds two and returns 2.
    std::size_t f64_run(PyObject* const* items, std::size_t n) {
        std::size_t k = 0;
        for (; k < n && PyFloat_CheckExact(items[k]); ++k) f64(PyFloat_AS_DOUBLE(items[k]));
        return k;
    }
};

// A value read, or a failed read.
struct Built {
    Value value;
    bool ok = false;
    Built() = default;
    // Implicit conversion lets every TreeBuilder method return a Value as a successful Result.
    // Only the default constructor, used by fail(), leaves ok false.
    Built(Value v) : value(std::move(v)), ok(true) {}
    explicit operator bool() const noexcept { return ok; }
};

// Builds a value tree.
struct TreeBuilder {
    using Result = Built;
    using Array = Value;
    using Map = Value;
    static Result fail() { return {}; }
    static Result nil() { return Value::nil(); }
    static Result boolean(bool b) { return Value::of_bool(b); }
    // Copies the flag and both forms as read, without the normalisation of Value::of_int.
    static Result integer(const Integer& x) {
        Value v;
        v.type = Type::Integer;
        v.negative = x.negative;
        v.u = x.u;
        v.i = x.i;
        return v;
    }
    static Result f32(float f) {
        Value v;
        v.type = Type::Float32;
        v.f32 = f;
        return v;
    }
    static Result f64(double d) { return Value::of_f64(d); }
    static Result str(const std::uint8_t* p, std::size_t n) {
        Value v = Value::of_str(std::string_view(reinterpret_cast<const char*>(p), n));
        // Bytes are kept whatever they hold. The flag only records whether they are valid UTF-8.
        v.valid_utf8 = is_valid_utf8(v.bytes);
        return v;
    }
    static Result key_str(const std::uint8_t* p, std::size_t n) { return str(p, n); }
    static Result bin(const std::uint8_t* p, std::size_t n) {
        return Value::of_bin(std::string_view(reinterpret_cast<const char*>(p), n));
    }
    static Result ext(std::int8_t type, const std::uint8_t* p, std::size_t n) {
        Value v;
        v.type = Type::Extension;
        v.ext_type = type;
        v.bytes.assign(reinterpret_cast<const char*>(p), n);
        return v;
    }
    static Value begin_array(std::uint32_t n) {
        Value v = Value::array();
        v.items.reserve(n);
        return v;
    }
    // The index is ignored: elements arrive in order and are appended.
    static void set(Value& a, std::uint32_t, Result&& item) { a.items.push_back(std::move(item.value)); }
    static Result end_array(Value& a) { return std::move(a); }
    static Value begin_map(std::uint32_t n) {
        Value v = Value::map();
        // Room for 2n items, since push_entry stores keys and values interleaved.
        v.items.reserve(std::size_t{2} * n);
        return v;
    }
    static void set(Value& m, Result&& key, Result&& value) { m.push_entry(std::move(key.value), std::move(value.value)); }
    static Result end_map(Value& m) { return std::move(m); }
};

}  // namespace

Value from_host(PyObject* obj) {
    TreeSink sink;
    detail::convert(obj, sink);
    return std::move(sink.root);
}

std::optional<Value> decode(std::string_view data) {
    Cursor c(data);
    TreeBuilder v;
    // Any failure the walk reports gives nullopt rather than a partial tree.
    Built out = walk(c, v, kBudget);
    if (!out) return std::nullopt;
    return std::move(out.value);
}

Ref to_host(const Value& v) {
    switch (v.type) {
        case Type::Nil:
        // Nil and Extension both become None.
        case Type::Extension: return none();
        case Type::Boolean: return to_py_bool(v.boolean);
        case Type::Integer: return v.negative ? to_py_int(v.i) : to_py_uint(v.u);
        case Type::Float32: return to_py_float(static_cast<double>(v.f32));
        case Type::Float64: return to_py_float(v.f64);
        case Type::String:
            // A string read from malformed UTF-8 becomes an empty str instead of raising.
            if (!v.valid_utf8) return Ref::checked(PyUnicode_FromStringAndSize("", 0));
            return host_str(reinterpret_cast<const std::uint8_t*>(v.bytes.data()), v.bytes.size());
        case Type::Binary: return to_py_bytes(v.bytes);
        case Type::Array: {
            Ref list = new_list(static_cast<Py_ssize_t>(v.items.size()));
            for (std::size_t k = 0; k < v.items.size(); ++k) list_set(list.get(), static_cast<Py_ssize_t>(k), to_host(v.items[k]));
            return list;
        }
        case Type::Map: {
            Ref dict = new_dict();
            for (std::size_t k = 0; k < v.map_size(); ++k) {
                Ref key = to_host(v.key(k));
                Ref value = to_host(v.val(k));
                // Key and value are converted first. check_status turns a failing insert, such as
                // an unhashable list or dict key, into a thrown error.
                check_status(PyDict_SetItem(dict.get(), key.get(), value.get()));
            }
            return dict;
        }
    }
    return none();
}

}  // namespace lvx::msgpack
