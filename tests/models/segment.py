"""Sentence segmentation (segment_text)."""
import re

from .text import WHITE_SPACE

# A sentence ends after ".", "!" or "?" followed by white space.
SENTENCE_END = re.compile("(?<=[.!?])[" + re.escape(WHITE_SPACE) + "]+")


def segment(text, min_chars, split=SENTENCE_END, strip=WHITE_SPACE):
    """Pieces without white space at either end; a piece shorter than min_chars
    UTF-8 bytes joins the one before it (with a space). `split` and `strip` let a
    caller substitute other separator rules."""
    out = []
    for piece in split.split(text):
        piece = piece.strip(strip)
        if not piece:
            continue
        if len(piece.encode()) < min_chars and out:
            out[-1] += " " + piece
        else:
            out.append(piece)
    return out
