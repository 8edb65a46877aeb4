// MessagePack host codec: host objects to bytes and back, shared by every
// MessagePack codec of the module.
//
//   msgpack_read.hpp    the byte walk (marker table, budget, UTF-8 checks);
//                       no host objects
//   msgpack_writer.hpp  the byte writer
//   msgpack_encode.cpp  host object -> bytes (rules in msgpack_convert.hpp)
//   msgpack_decode.cpp  bytes -> host objects, a visitor of the byte walk
//   msgpack_tree.hpp    a value tree over the same pieces, for the test probe
//                       only
//
// Host -> MessagePack (tested in this order): None -> nil; bool or a numpy
// boolean -> boolean; anything that converts to a signed 64-bit integer
// (int, __index__) -> integer; anything the float conversion accepts ->
// Float64; str -> string; list -> array; dict -> map; everything else -> the
// string of its str(), with each lone surrogate written as three U+FFFD.
// The conversion is recursive and bounded by the interpreter's recursion
// guard (RecursionError for self-containing or very deep input).
//
// MessagePack -> host: nil and extensions -> None, strings that are not
// valid UTF-8 -> "", binary -> bytes, Float32 and Float64 -> float.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "module/core.hpp"
#include "persist/msgpack_read.hpp"
#include "persist/msgpack_writer.hpp"

namespace lvx::msgpack {

// A cursor that can also convert values to host objects.
class Reader : public Cursor {
public:
    explicit Reader(std::string_view data) noexcept : Cursor(data) {}
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Any value, as a new host object. Null Ref (no exception) when
    // malformed; throws PyErrorSet when a well-formed value cannot become a
    // host object (a key that is a list or dict, MemoryError).
    Ref read_host(int budget);

    struct KeyCache;

private:
    KeyCache* keys_ = nullptr;  // owned; created on the first map key
};

// A str from bytes; "" when they are not valid UTF-8.
Ref host_str(const std::uint8_t* p, std::size_t n);

// Runs `read`, a decode of `data` that returns the decoded object or a null
// Ref (no exception) to reject the payload, with the collector paused, and
// returns a new reference to the object or to None. A payload that does not
// read as a whole is rejected even when `read` raised on an earlier part
// that cannot become a host object: only well-formed payloads raise.
template <class Read>
PyObject* decode_or_none(std::string_view data, Read&& read) {
    const GcPause pause;
    try {
        Ref out = read();
        return out ? out.release() : none().release();
    } catch (const PyErrorSet&) {
        if (!well_formed(data)) {
            PyErr_Clear();
            return none().release();
        }
        throw;
    }
}

// Writes a host object (as Writer::put_host) into a new bytes object.
Ref encode_host(PyObject* obj);

}  // namespace lvx::msgpack
