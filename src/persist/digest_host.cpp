// compute_doc_hash and compute_sha256: the digests of a text's UTF-8 bytes
// as lower-case hex texts.
#include "persist/digest_host.hpp"

#include "persist/digest.hpp"
#include "text/unicode.hpp"

namespace lvx::persist {

// Max char 127 makes an ASCII str with one byte per character, so hex_lower fills its buffer in
// place; the str must not be used elsewhere before that fill.
Ref hex_text(const std::uint8_t* in, std::size_t n) {
    Ref s = Ref::checked(PyUnicode_New(static_cast<Py_ssize_t>(2 * n), 127));
    hex_lower(in, n, reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(s.get())));
    return s;
}

namespace {

struct ComputeDocHashArgs {
    std::string_view text;
};

// Hashes the text's bytes exactly as given, with no trimming.
PyObject* compute_doc_hash(const ComputeDocHashArgs& args) {
    std::uint8_t digest[16];
    md5(args.text, digest);
    return hex_text(digest, sizeof digest).release();
}

struct ComputeSha256Args {
    std::string_view text;
};

// Unlike compute_doc_hash, surrounding white space is trimmed first, so " abc\n" and "abc" give
// the same digest.
PyObject* compute_sha256(const ComputeSha256Args& args) {
    std::uint8_t digest[32];
    sha256(text::trim_white_space(args.text), digest);
    return hex_text(digest, sizeof digest).release();
}

LVX_FUNCTION(compute_doc_hash, compute_doc_hash,
             "Return the MD5 hex digest of `text` \u2014 matches Python `hashlib.md5(text.encode()).hexdigest()`.",
             param<&ComputeDocHashArgs::text>("text"));

LVX_FUNCTION(compute_sha256, compute_sha256,
             "Return the SHA-256 hex digest of `text` (UTF-8 encoded, leading/trailing\n"
             "whitespace stripped).\n"
             "\n"
             "Mirrors: `hashlib.sha256(text.strip().encode(\"utf-8\")).hexdigest()`",
             param<&ComputeSha256Args::text>("text"));

}  // namespace
}  // namespace lvx::persist
