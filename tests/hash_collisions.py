"""Words that all share one value of an unkeyed string hash.

The hash is the one libstdc++ gives std::hash<std::string> and
std::hash<std::string_view>: 64-bit MurmurHash2 with the fixed seed
0xc70f6907. Each of its steps can be inverted, so 16-byte pieces that take
the internal state from one chosen value to another are cheap to make: pick
the first 8 bytes freely, then solve for the last 8. A piece is kept when
its bytes are ASCII without capital letters, so that lower-casing leaves the
word alone (about one try in 1,600).

Words made of such pieces, one per stage, all reach the same state, so m
pieces per stage and k stages give m ** k colliding words.

For words of [a-z0-9] only, a piece is found about once in 7 million tries,
too slow for a test run; WORD_STAGES holds pieces found that way once (two
per stage, 14 stages), which give 16,384 words of 224 characters.

Such words are what a caller could feed a table hashed with that function;
a table with a keyed hash must treat them like any other words.
"""
from __future__ import annotations

import random

MUL = (0xC6A4A793 << 32) + 0x5BD1E995
SEED = 0xC70F6907
MASK = (1 << 64) - 1
MUL_INV = pow(MUL, -1, 1 << 64)
TARGET = 0x243F6A8885A308D3  # the shared state before the final mixing; any value will do
ALLOWED = bytes(b for b in range(128) if not 0x41 <= b <= 0x5A)


def _shift_mix(v: int) -> int:
    return v ^ (v >> 47)  # its own inverse: 47 > 32


def _block(x: int) -> int:
    return (_shift_mix((x * MUL) & MASK) * MUL) & MASK


def std_hash(data: bytes) -> int:
    """libstdc++'s std::hash of a byte string (64-bit size_t)."""
    n = len(data)
    h = SEED ^ ((n * MUL) & MASK)
    full = n - n % 8
    for i in range(0, full, 8):
        h = ((h ^ _block(int.from_bytes(data[i:i + 8], "little"))) * MUL) & MASK
    if n % 8:
        h = ((h ^ int.from_bytes(data[full:], "little")) * MUL) & MASK
    h = (_shift_mix(h) * MUL) & MASK
    return _shift_mix(h)


_LETTERS = bytes(0x61 + b % 26 for b in range(256))


def _pieces(start: int, target: int, count: int, rng: random.Random) -> list[bytes]:
    """count distinct 16-byte pieces, each taking the state from start to target."""
    need = (target * MUL_INV) & MASK
    out: dict[bytes, None] = {}
    while len(out) < count:
        heads = rng.randbytes(8 * 4096).translate(_LETTERS)
        for i in range(0, len(heads), 8):
            head = heads[i:i + 8]
            x = (int.from_bytes(head, "little") * MUL) & MASK
            state = ((start ^ ((_shift_mix(x) * MUL) & MASK)) * MUL) & MASK
            # The tail block t must give (state ^ _block(t)) * MUL == target,
            # so _block(t) = need ^ state; undo _block's two steps.
            v = ((need ^ state) * MUL_INV) & MASK
            tail = ((_shift_mix(v) * MUL_INV) & MASK).to_bytes(8, "little")
            if not tail.translate(None, ALLOWED):
                out[head + tail] = None
                if len(out) == count:
                    break
    return list(out)


def _words_from_stages(stages, n: int, rng: random.Random) -> list[str]:
    words = [""]
    for pieces in stages:
        words = [w + p for w in words for p in pieces]
    if len(words) < n:
        raise ValueError("too few pieces for n words")
    rng.shuffle(words)
    return words[:n]


def colliding_words(n: int, stages: int = 3, seed: int = 1) -> list[str]:
    """n distinct ASCII words (no capitals) of 16 * stages bytes with one std::hash."""
    rng = random.Random(seed)
    m = 1
    while m ** stages < n:
        m += 1
    states = [SEED ^ ((16 * stages * MUL) & MASK)] + [rng.getrandbits(64) for _ in range(stages - 1)] + [TARGET]
    found = [[p.decode("ascii") for p in _pieces(states[i], states[i + 1], m, rng)] for i in range(stages)]
    return _words_from_stages(found, n, rng)


# Found by the same search (states drawn from random.Random(7), the last one
# TARGET) with [a-z0-9] as the only allowed bytes.
WORD_STAGES = [
    ["jmbhjmscqasnc01z", "klmptats5maw2abt"], ["qzlhyrml3qtqoyz2", "ksmcasyyv9lf4bgr"],
    ["vjfgfnuu9nb973iw", "hllqxfmevum5u5ex"], ["upjxefkyc4g7tevi", "hdbibyth9zuft7g8"],
    ["tbetrszizpacu3ca", "jvfozazq3fdbexgi"], ["apgdgqmmic7im7mu", "xxmbxqwe9elf3b5m"],
    ["vgbwskgzikklxh11", "radifnynn4hggoik"], ["eaqmrjwf4fs0wdei", "ovccjnliqaqpn1s5"],
    ["gcdfxmhbpfdzork5", "ltvvgqxvksonfgck"], ["adtawcfihibv4qa4", "nddqydudmu5f9ztb"],
    ["hoghyrgiksvyp7m4", "xirewuekx9mehmqw"], ["sipiigxclh5o4d30", "zzgypkox0xab7ea0"],
    ["btloyscuz4afcb0b", "mycaypad4hr70xy8"], ["jktlgntdsooq9xvn", "hecqliia6z5rji55"],
]


def colliding_identifiers(n: int, seed: int = 1) -> list[str]:
    """n distinct [a-z0-9] words of 224 characters, starting with a letter, with one std::hash."""
    if n > 2 ** len(WORD_STAGES):
        raise ValueError("at most 16384 words")
    words = [""]
    for pieces in WORD_STAGES:
        words = [w + p for w in words for p in pieces]
    rng = random.Random(seed)
    rng.shuffle(words)
    return words[:n]


def random_like(words: list[str], seed: int = 2) -> list[str]:
    """As many distinct random words of the same length and layout as
    `words`: in each 16-byte piece, 8 letters, then 8 bytes of the set that
    the words use."""
    rng = random.Random(seed)
    chars = sorted({c for w in words[:500] for c in w[8:16]}, key=ord)
    free = bytes(ord(chars[b % len(chars)]) for b in range(256))
    stages = len(words[0]) // 16
    out: dict[str, None] = {}
    while len(out) < len(words):
        w = b"".join(rng.randbytes(8).translate(_LETTERS) + rng.randbytes(8).translate(free) for _ in range(stages))
        out[w.decode("ascii")] = None
    return list(out)
