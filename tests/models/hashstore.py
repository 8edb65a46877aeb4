"""Document digests and the binary hash store (compute_doc_hash, compute_sha256,
save/load/probe_hash_store_binary)."""
import hashlib
import struct

from .text import strip

MAGIC = b"LVH1"
HEX = frozenset(b"0123456789abcdefABCDEF")


def md5(text):
    """compute_doc_hash: MD5 of the UTF-8 text, as it is."""
    return hashlib.md5(text.encode()).hexdigest()


def sha256(text):
    """compute_sha256: SHA-256 of the UTF-8 text without white space at either end."""
    return hashlib.sha256(strip(text).encode("utf-8")).hexdigest()


def decode_digest(h):
    """The 16 bytes of a hex digest, or None when it is not one.

    White space at either end is ignored; 32 characters remain, taken in pairs:
    two hex digits, or "+" and one hex digit (a value below 16).
    """
    b = strip(h).encode("utf-8", "surrogatepass")
    if len(b) != 32:
        return None
    if HEX.issuperset(b):
        return bytes.fromhex(b.decode())
    out = bytearray()
    for i in range(0, 32, 2):
        a, c = b[i], b[i + 1]
        if c not in HEX:
            return None
        if a == ord("+"):
            out.append(int(chr(c), 16))
        elif a in HEX:
            out.append(int(chr(a) + chr(c), 16))
        else:
            return None
    return bytes(out)


def image(hashes):
    """The file save_hash_store_binary writes: magic, count, sorted valid digests."""
    entries = sorted(d for d in map(decode_digest, hashes) if d is not None)
    return MAGIC + struct.pack("<I", len(entries)) + b"".join(entries)


def load(data):
    """load_hash_store_binary on a file's bytes: the hex digests, or ValueError."""
    if len(data) < 8 or data[:4] != MAGIC:
        raise ValueError("invalid hash store binary format")
    (n,) = struct.unpack_from("<I", data, 4)
    if len(data) < 8 + 16 * n:
        raise ValueError("truncated hash store binary file")
    return [data[i:i + 16].hex() for i in range(8, 8 + 16 * n, 16)]


def probe(data, digest):
    """probe_hash_store on a file's bytes (or any buffer) and a decoded digest:
    True or False, or None when the file is not a usable store."""
    if digest is None:
        return False
    if len(data) <= 7 or data[:4] != MAGIC:
        return None
    (n,) = struct.unpack_from("<I", data, 4)
    if len(data) < 8 + 16 * n:
        return None
    lo, hi = 0, n
    while lo < hi:
        mid = lo + (hi - lo) // 2
        entry = data[8 + 16 * mid:24 + 16 * mid]
        if entry == digest:
            return True
        if entry < digest:
            lo = mid + 1
        else:
            hi = mid
    return False
