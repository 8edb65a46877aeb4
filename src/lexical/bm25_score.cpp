// Index search: sums the contributions of the postings of the distinct
// query terms and keeps the best (position, score) pairs.
#include <algorithm>
#include <bit>
#include <string>
#include <unordered_set>

#include "lexical/bm25_core.hpp"
#include "lexical/bm25_postings.hpp"
#include "lexical/tokenize.hpp"
#include "platform/platform.hpp"

namespace lvx::lexical {
namespace {

using Hit = Bm25Hit;

// Higher score first, then ascending position. Only scores > 0.0 (never
// NaN) are ranked, and positions are distinct, so this is a strict total
// order: the best k are the same whichever way they are selected.
inline bool better(const Hit& a, const Hit& b) noexcept {
    return a.score > b.score || (!(b.score > a.score) && a.pos < b.pos);
}

// The best `k` of a stream of hits, best first at the end. Hits come in
// one at a time; a hit worse than the current k-th costs one comparison.
class TopK {
public:
    explicit TopK(std::size_t k) : k_(k) { heap_.reserve(k); }

    void offer(double score, std::uint32_t pos) {
        if (!(score > 0.0) || k_ == 0) return;  // NaN fails too
        const Hit h{score, pos};
        if (heap_.size() < k_) {
            heap_.push_back(h);
            std::push_heap(heap_.begin(), heap_.end(), better);  // front: the worst kept
        } else if (better(h, heap_.front())) {
            replace_worst(h);
        }
    }
    LVX_NOINLINE void replace_worst(const Hit& h) {
        std::pop_heap(heap_.begin(), heap_.end(), better);
        heap_.back() = h;
        std::push_heap(heap_.begin(), heap_.end(), better);
    }
    bool full() const noexcept { return heap_.size() == k_; }
    // The lowest kept score (the heap is not empty).
    double worst() const noexcept { return heap_.front().score; }
    std::vector<Hit> take() {
        std::sort_heap(heap_.begin(), heap_.end(), better);
        return std::move(heap_);
    }

private:
    std::size_t k_;
    std::vector<Hit> heap_;
};

// Distinct query terms known to the index, in order of first occurrence.
std::vector<std::uint32_t> query_terms(const TermTable& terms, std::string_view query) {
    std::string buffer;
    std::vector<std::string_view> tokens;
    tokenize(query, buffer, tokens);
    std::vector<std::uint32_t> ids;
    std::unordered_set<std::uint32_t> seen;  // used only for long queries
    constexpr std::size_t kLinearScan = 32;
    for (const std::string_view token : tokens) {
        const std::uint32_t id = terms.find(token);
        if (id == TermTable::kNone) continue;
        if (ids.size() < kLinearScan) {
            if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
            ids.push_back(id);
            if (ids.size() == kLinearScan) seen.insert(ids.begin(), ids.end());
        } else if (seen.insert(id).second) {
            ids.push_back(id);
        }
    }
    return ids;
}

// Score accumulator of the calling thread, all zeros between searches, and
// room for the candidate list. A search zeroes only the entries it touched
// (its candidates), so its cost does not grow with the corpus size. It runs
// no host code while entries are set, so a nested search on the same thread
// always finds the accumulator clean.
struct Accumulator {
    std::vector<double> scores;
    std::vector<std::uint32_t> candidates;
};
thread_local Accumulator t_acc;

// The calling thread's accumulator, grown for n_docs documents. (Not
// inlined: the hot loops then work on plain pointers, not on thread-local
// addresses.)
LVX_NOINLINE Accumulator& thread_accumulator(std::size_t n_docs) {
    Accumulator& a = t_acc;
    if (a.scores.size() < n_docs) a.scores.resize(n_docs, 0.0);
    if (a.candidates.size() < n_docs + 1) a.candidates.resize(n_docs + 1);
    return a;
}

// One block of postings: calls sink(position, contribution) for each, the
// contribution computed as ((k1 + 1) * tf) / (norm(dl) + tf) * idf in that
// order (the quotient taken from the table for small frequencies).
template <unsigned G, unsigned F, class C, class Sink>
inline void score_block(const Bm25Index& ix, const C* doc_class, const std::uint8_t* gaps, const std::uint8_t* tfs,
                        std::uint32_t n, std::uint32_t& next_doc, double idf, Sink& sink) {
    const double* const quotient = ix.quotient.data();
    const std::uint32_t table_tf = std::uint32_t{1} << ix.tf_shift;  // also the row length
    std::uint32_t doc = next_doc;
    for (std::uint32_t i = 0; i < n; ++i) {
        if constexpr (G != 0) doc += load_field<G>(gaps + i * G);
        const std::uint32_t c = doc_class[doc];
        double q;
        if constexpr (F == 0) {
            q = quotient[static_cast<std::size_t>(c) * table_tf];
        } else {
            const std::uint32_t t1 = load_field<F>(tfs + i * F);
            if (t1 < table_tf) {
                q = quotient[static_cast<std::size_t>(c) * table_tf + t1];
            } else {
                const double tf = static_cast<double>(t1) + 1.0;  // exact: t1 < 2^32
                q = ((kBm25K1 + 1.0) * tf) / (ix.norm[c] + tf);
            }
        }
        sink(doc, q * idf);
        ++doc;
    }
    next_doc = doc;
}

// Calls sink(position, contribution) for every posting of `term`, in
// ascending position order.
template <class C, class Sink>
void for_each_posting(const Bm25Index& ix, const C* doc_class, std::uint32_t term, double idf, Sink&& sink) {
    const std::uint8_t* at = ix.postings.data() + ix.starts[term];
    std::uint32_t left = ix.df[term];
    std::uint32_t next_doc = 0;
    while (left > 0) {
        const std::uint32_t n = left < kPostingBlock ? left : static_cast<std::uint32_t>(kPostingBlock);
        left -= n;
        const unsigned g = at[0], f = at[1];
        const std::uint8_t* const gaps = at + 2;
        const std::uint8_t* const tfs = gaps + static_cast<std::size_t>(n) * g;
        at = tfs + static_cast<std::size_t>(n) * f;
#define LVX_BM25_BLOCK(G, F) \
    case G * 8 + F: score_block<G, F>(ix, doc_class, gaps, tfs, n, next_doc, idf, sink); break;
        switch (g * 8 + f) {
            LVX_BM25_BLOCK(0, 0) LVX_BM25_BLOCK(0, 1) LVX_BM25_BLOCK(0, 4)
            LVX_BM25_BLOCK(1, 0) LVX_BM25_BLOCK(1, 1) LVX_BM25_BLOCK(1, 4)
            LVX_BM25_BLOCK(2, 0) LVX_BM25_BLOCK(2, 1) LVX_BM25_BLOCK(2, 4)
            LVX_BM25_BLOCK(4, 0) LVX_BM25_BLOCK(4, 1) LVX_BM25_BLOCK(4, 4)
            default: break;  // never written
        }
#undef LVX_BM25_BLOCK
    }
}

template <class C>
std::vector<Hit> best_hits(const Bm25Index& ix, const C* doc_class, const std::vector<std::uint32_t>& ids,
                           std::uint64_t top_k) {
    if (ids.size() == 1) {
        // One term: each posting is its document's whole score (0.0 + c == c
        // for every c that passes the > 0.0 filter).
        const double idf = bm25_idf(ix.n_docs, ix.df[ids[0]]);
        if (idf == 0.0) return {};
        TopK best(static_cast<std::size_t>(std::min<std::uint64_t>(top_k, ix.df[ids[0]])));
        // Positions ascend: once k are kept, only a score above the worst
        // kept one can enter (a tie loses on position).
        double gate = 0.0;
        for_each_posting(ix, doc_class, ids[0], idf, [&](std::uint32_t p, double c) {
            if (c > gate) {
                best.offer(c, p);
                if (best.full()) gate = best.worst();
            }
        });
        return best.take();
    }

    Accumulator& a = thread_accumulator(static_cast<std::size_t>(ix.n_docs));
    double* const acc = a.scores.data();
    std::uint32_t* const cand = a.candidates.data();
    std::size_t n_cand = 0;
    struct Reset {
        double* acc;
        const std::uint32_t* cand;
        const std::size_t& n;
        ~Reset() {
            for (std::size_t i = 0; i < n; ++i) acc[cand[i]] = 0.0;
        }
    } reset{acc, cand, n_cand};

    // When the postings outnumber the documents, most documents are touched
    // anyway: sum without a candidate list and scan every document once.
    // The best k under the strict order of `better` do not depend on the
    // order in which the hits are offered.
    std::uint64_t n_postings = 0;
    for (const std::uint32_t t : ids) n_postings += ix.df[t];
    if (n_postings >= ix.n_docs) {
        const std::size_t n_docs = static_cast<std::size_t>(ix.n_docs);
        // (Nothing below raises: the top-k heap is reserved up front.)
        TopK best(static_cast<std::size_t>(std::min<std::uint64_t>(top_k, n_docs)));
        for (const std::uint32_t t : ids) {
            const double idf = bm25_idf(ix.n_docs, ix.df[t]);
            if (idf == 0.0) continue;
            for_each_posting(ix, doc_class, t, idf, [acc](std::uint32_t p, double c) { acc[p] = c + acc[p]; });
        }
        // Positions ascend, so a hit enters only with a score above the
        // worst kept one once k are kept (a tie loses on position).
        double gate = 0.0;
        for (std::size_t p = 0; p < n_docs; ++p) {
            const double s = acc[p];
            acc[p] = 0.0;
            if (s > gate) {
                best.offer(s, static_cast<std::uint32_t>(p));
                if (best.full()) gate = best.worst();
            }
        }
        return best.take();
    }

    // Every contribution of a built index is positive and finite, so a
    // document's sum never returns to 0.0: it becomes a candidate once, and
    // at most n_docs candidates are written (plus the one spare slot that
    // the branch-free append writes to).
    for (const std::uint32_t t : ids) {
        const double idf = bm25_idf(ix.n_docs, ix.df[t]);
        if (idf == 0.0) continue;
        std::size_t k = n_cand;
        for_each_posting(ix, doc_class, t, idf, [acc, cand, &k](std::uint32_t p, double c) {
            const double prev = acc[p];
            cand[k] = p;
            // The sum is never -0.0 (it starts at 0.0 and only positive
            // contributions are added), so "exactly 0.0" is "all bits 0".
            k += std::bit_cast<std::uint64_t>(prev) == 0 ? 1 : 0;
            acc[p] = c + prev;
        });
        n_cand = k;
    }
    TopK best(static_cast<std::size_t>(std::min<std::uint64_t>(top_k, n_cand)));
    // Candidates come in no particular order: a score below the worst kept
    // one cannot enter, a tie is settled by offer().
    double gate = 0.0;
    for (std::size_t i = 0; i < n_cand; ++i) {
        const std::uint32_t p = cand[i];
        const double s = acc[p];
        acc[p] = 0.0;
        if (!(s < gate)) {
            best.offer(s, p);
            if (best.full()) gate = best.worst();
        }
    }
    n_cand = 0;
    return best.take();
}

}  // namespace

std::vector<Bm25Hit> bm25_search(const Bm25Index& ix, std::string_view query, std::uint64_t top_k) {
    if (ix.n_docs == 0 || top_k == 0) return {};
    const std::vector<std::uint32_t> ids = query_terms(ix.terms, query);
    if (ids.empty()) return {};
    return ix.doc_class32.empty() ? best_hits(ix, ix.doc_class16.data(), ids, top_k)
                                  : best_hits(ix, ix.doc_class32.data(), ids, top_k);
}

}  // namespace lvx::lexical
