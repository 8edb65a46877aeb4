"""Document preprocessing (preprocess_documents)."""
from .text import normalize


def preprocess(documents):
    """Copies of the documents, each "text" that is a str with its white space normalised."""
    out = []
    for doc in documents:
        copy = dict(doc)
        text = doc.get("text")
        if isinstance(text, str):
            copy["text"] = normalize(text)
        out.append(copy)
    return out
