// The hash store functions: save_hash_store_binary writes the file,
// load_hash_store_binary reads it back as hex texts, probe_hash_store
// binary-searches it on disk (the format is in hash_store_format.*).
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "module/core.hpp"
#include "persist/digest_host.hpp"
#include "persist/hash_store_format.hpp"
#include "persist/hash_store_io.hpp"

namespace lvx::persist {
namespace {

using hash_store::Entry;
using hash_store::kEntrySize;
using hash_store::kHeaderSize;
using hash_store::Probe;

// Raises OSError with the file layer's description of the failure.
[[noreturn]] void raise_io(const io::IoError& e) { raise(PyExc_OSError, e.describe()); }

// ---------------------------------------------------------------------------

struct SaveHashStoreBinaryArgs {
    std::string_view path;
    // Texts that do not decode to a 16-byte digest are dropped while saving, not rejected.
    std::vector<std::string> hashes;
};

// Builds the whole file image in memory, sorted, then hands it to replace_file; returns None on
// success.
PyObject* save_hash_store_binary(const SaveHashStoreBinaryArgs& args) {
    std::string image;
    std::size_t valid = 0;
    // `valid` is set even on failure, so the message can report how many digests there were.
    if (!hash_store::build_image(args.hashes, image, valid)) {
        raise(PyExc_ValueError, "too many hashes for the hash store: " + std::to_string(valid) +
                                    " valid digests, at most 4294967295 fit its count field");
    }
    if (const io::IoError e = io::replace_file(args.path, image)) raise_io(e);
    return none().release();
}

// ---------------------------------------------------------------------------

struct LoadHashStoreBinaryArgs {
    std::string_view path;
};

PyObject* load_hash_store_binary(const LoadHashStoreBinaryArgs& args) {
    io::File file;
    if (const io::IoError e = io::File::open_read(args.path, file)) raise_io(e);

    std::uint8_t header[kHeaderSize];
    std::size_t got = 0;
    if (const io::IoError e = file.read(header, sizeof header, got)) raise_io(e);
    const std::optional<std::uint32_t> count = hash_store::read_header(header, got);
    if (!count) raise(PyExc_ValueError, "invalid hash store binary format");
    const std::uint32_t n = *count;
    // The body size follows from the 32-bit count alone; bytes after the last entry are never
    // read.
    const std::size_t need = kEntrySize * static_cast<std::size_t>(n);

    // A regular file too short for its count is refused before anything is
    // allocated for it; other files are read in slices up to the count.
    io::File::Info info;
    // The size check applies only when info succeeds and the file is regular; pipes and devices
    // skip it and rely on the short-read check below.
    if (!file.info(info) && info.regular && info.size < kHeaderSize + static_cast<std::uint64_t>(need)) {
        raise(PyExc_ValueError, "truncated hash store binary file");
    }
    std::vector<std::uint8_t> body;
    while (body.size() < need) {
        const std::size_t at = body.size();
        // Slices start at 1 MiB and then roughly double with the data already read, so memory
        // grows only as bytes arrive. For a need of 5 MiB the slices are 1, 1, 2 and 1 MiB.
        const std::size_t slice = std::min(need - at, std::max<std::size_t>(at, std::size_t{1} << 20));
        body.resize(at + slice);
        if (const io::IoError e = file.read(body.data() + at, slice, got)) raise_io(e);
        // A short read means the file ended before its count, which is reported as truncation
        // rather than an OS error.
        if (got < slice) raise(PyExc_ValueError, "truncated hash store binary file");
    }
    // Closed before any Python objects are built, so the handle is not held while the list is
    // filled.
    file.close();

    // Each 16-byte entry becomes a 32-character hex str, in file order.
    Ref out = new_list(static_cast<Py_ssize_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        list_set(out.get(), static_cast<Py_ssize_t>(i), hex_text(body.data() + kEntrySize * i, kEntrySize));
    }
    return out.release();
}

// ---------------------------------------------------------------------------

struct ProbeHashStoreArgs {
    std::string_view path;
    std::string_view hash_hex;
};

// A hash_hex that does not decode gives False, not None, since no stored entry can equal it.
PyObject* probe_hash_store(const ProbeHashStoreArgs& args) {
    Entry target;
    if (!hash_store::decode_hex_digest(args.hash_hex, target)) return to_py_bool(false).release();
    switch (hash_store::probe_file(args.path, target)) {
        case Probe::Found:
            return to_py_bool(true).release();
        case Probe::Missing:
            return to_py_bool(false).release();
        case Probe::Unreadable:
            break;
    }
    // Unreadable falls through to None so the caller can fall back.
    return none().release();
}

// ---------------------------------------------------------------------------

LVX_FUNCTION(save_hash_store_binary, save_hash_store_binary,
             "Write MD5 hex hashes to a binary file.\n"
             "\n"
             "Binary layout:\n"
             "  bytes 0\u2013" "3   magic  b\"LVH1\"\n"
             "  bytes 4\u2013" "7   count  uint32 little-endian\n"
             "  bytes 8+    N\xc3\x97" "16   raw MD5 bytes, sorted lexicographically",
             param<&SaveHashStoreBinaryArgs::path>("path"),
             param<&SaveHashStoreBinaryArgs::hashes>("hashes"));

LVX_FUNCTION(load_hash_store_binary, load_hash_store_binary,
             "Load binary hash store; returns list of hex strings (for Python set compat).",
             param<&LoadHashStoreBinaryArgs::path>("path"));

LVX_FUNCTION(probe_hash_store, probe_hash_store,
             "Probe binary hash store for membership without loading all hashes into Python.\n"
             "\n"
             "Opens the file via mmap and binary-searches for `hash_hex`.\n"
             "Returns `True` if found, `False` if not found, `None` if file is missing\n"
             "or unreadable (Python falls back).",
             param<&ProbeHashStoreArgs::path>("path"),
             param<&ProbeHashStoreArgs::hash_hex>("hash_hex"));

}  // namespace
}  // namespace lvx::persist
