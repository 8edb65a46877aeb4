"""White space and the simple text rules shared by several functions."""
import re

# The Unicode White_Space set. str.split()/str.strip() and re's \s would also
# take U+001C..U+001F, which are not white space here.
WHITE_SPACE = "".join(
    map(chr, [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028, 0x2029, 0x202F, 0x205F, 0x3000])
)

# Characters that look like separators but are not White_Space.
NOT_WHITE_SPACE = "\x1c\x1d\x1e\x1f\u200b\ufeff\u180e"

WHITE_SPACE_RUN = re.compile("[" + re.escape(WHITE_SPACE) + "]+")


def is_text(value):
    """A str that can be written as UTF-8 (no lone surrogates)."""
    if not isinstance(value, str):
        return False
    if value.isascii():
        return True
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def text_or_empty(value):
    """The value as a plain str when it is text, else ""."""
    return str(value) if is_text(value) else ""


def strip(text):
    return text.strip(WHITE_SPACE)


def split(text):
    """The non-empty pieces of text between runs of white space."""
    return [piece for piece in WHITE_SPACE_RUN.split(text) if piece]


def normalize(text):
    """Every run of white space becomes one space; none at either end."""
    return " ".join(split(text))


def tokenize(text):
    """Lower-cased (full Unicode lower-casing, as str.lower()) words between white space."""
    return split(text.lower())
