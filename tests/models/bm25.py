"""BM25 index and search (build_bm25_index / search_bm25)."""
import math

from .text import is_text, tokenize

K1 = 1.5
B = 0.75


def doc_text(doc):
    """The indexed text of a document: its "text" when that is UTF-8 text, else ""."""
    text = doc.get("text")
    return text if is_text(text) else ""


class Model:
    """Straightforward BM25 in the same order of operations as the module.

    search() returns [(position, score)], best first, ties by position.
    """

    def __init__(self, corpus):
        self.lengths, self.postings, df = [], {}, {}
        for p, doc in enumerate(corpus):
            tokens = tokenize(doc_text(doc))
            counts = {}
            for t in tokens:
                counts[t] = counts.get(t, 0) + 1
            for t, c in counts.items():
                self.postings.setdefault(t, []).append((p, c))
                df[t] = df.get(t, 0) + 1
            self.lengths.append(len(tokens))
        n = len(self.lengths)
        self.avgdl = float(sum(self.lengths)) / float(n) if n else 0.0
        self.idf = {t: math.log((float(n) - float(d) + 0.5) / (float(d) + 0.5) + 1.0) for t, d in df.items()}

    def search(self, query, top_k):
        n = len(self.lengths)
        tokens = tokenize(query)
        if n == 0 or not tokens:
            return []
        avgdl = max(self.avgdl, 1e-9)
        k1_plus_1, one_minus_b = K1 + 1.0, 1.0 - B
        acc, candidates = [0.0] * n, []
        for t in dict.fromkeys(tokens):
            idf = self.idf.get(t, 0.0)
            if t not in self.postings or idf == 0.0:
                continue
            for p, tf in self.postings[t]:
                if acc[p] == 0.0:
                    candidates.append(p)
                c = (k1_plus_1 * float(tf)) / ((((float(self.lengths[p]) * B) / avgdl) + one_minus_b) * K1 + float(tf)) * idf
                acc[p] = c + acc[p]
        hits = [(p, acc[p]) for p in candidates if acc[p] > 0.0]
        hits.sort(key=lambda h: (-h[1], h[0]))
        return hits[:top_k]
