// A BM25 index: its term dictionary and compressed posting lists, how it is
// built one document at a time, and how it is searched.
//
// Layout (all immutable once built):
//   - TermTable maps each term to a dense id (open addressing over one
//     character arena, no per-term allocation).
//   - The postings of term t are the bytes [starts[t], starts[t + 1]) of
//     `postings`: blocks of up to kPostingBlock (document, frequency) pairs,
//     each block a two-byte header (field widths) followed by the document
//     gaps and then the frequencies minus one, each in the fewest whole
//     bytes that hold every value of the block (bm25_postings.hpp). A term's
//     document frequency is its number of postings, so a search recomputes
//     the IDF from it with the build's formula.
//   - A posting's contribution is ((k1 + 1) * tf) / (norm(dl) + tf) * idf,
//     where norm(dl) = ((dl * b) / max(avgdl, 1e-9) + (1 - b)) * k1 depends on the
//     document's length. Documents are grouped by length into classes; for
//     every class and small frequency the quotient is computed once at build
//     time, with the same operations in the same order as the formula, so a
//     search multiplies one table entry by the IDF. Larger frequencies divide
//     at search time.
// That is one to two bytes per posting for common terms and at most 8 for
// the rarest, plus two or four bytes per document, the small tables and the
// dictionary.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "lexical/term_table.hpp"

namespace lvx::lexical {

// Okapi BM25 parameters of every index.
inline constexpr double kBm25K1 = 1.5;
inline constexpr double kBm25B = 0.75;

// IDF of a term found in df of n documents: ln((n - df + 0.5) / (df + 0.5) + 1).
inline double bm25_idf(std::uint64_t n, std::uint64_t df) noexcept {
    const double nd = static_cast<double>(n);
    const double d = static_cast<double>(df);
    return std::log((nd - d + 0.5) / (d + 0.5) + 1.0);
}

// Postings per block.
inline constexpr std::size_t kPostingBlock = 128;

struct Bm25Index {
    std::uint64_t n_docs = 0;
    double avgdl = 0.0;
    TermTable terms;
    std::vector<std::uint64_t> starts;    // terms.size() + 1 byte offsets into `postings`
    std::vector<std::uint32_t> df;        // postings per term
    platform::LargeArray<std::uint8_t> postings;  // blocks (bm25_postings.hpp)
    // Length class of every document: 16-bit when there are at most 65536
    // distinct lengths, else 32-bit (one of the two is empty).
    std::vector<std::uint16_t> doc_class16;
    std::vector<std::uint32_t> doc_class32;
    std::uint32_t n_classes = 0;
    // norm[c]: ((dl * b) / max(avgdl, 1e-9) + (1 - b)) * k1 for the length of class c.
    std::vector<double> norm;
    // quotient[(c << tf_shift) + tf - 1] = ((k1 + 1) * tf) / (norm[c] + tf)
    // for 1 <= tf <= 2^tf_shift.
    unsigned tf_shift = 0;
    std::vector<double> quotient;
};

// Builds an index from documents given one at a time, in position order:
//
//     Bm25Builder builder(index);
//     for (text : corpus) builder.add_document(text);
//     builder.finish();
//
// The index is complete only after finish(); the builder is spent then.
class Bm25Builder {
public:
    // Most documents an index holds (positions are 32-bit).
    static constexpr std::uint64_t kMaxDocuments = UINT32_MAX;

    // Up to `narrow_limit` documents (at most 2^24), the transposition
    // writes a posting in four bytes rather than eight; tests lower it to
    // reach the wide form with few documents.
    explicit Bm25Builder(Bm25Index& index, std::uint64_t narrow_limit = UINT64_MAX);
    ~Bm25Builder();
    Bm25Builder(const Bm25Builder&) = delete;
    Bm25Builder& operator=(const Bm25Builder&) = delete;

    // Adds the document at the next position. Throws std::length_error once
    // kMaxDocuments documents or TermTable::kMaxTerms distinct terms are
    // exceeded.
    void add_document(std::string_view text);
    // Documents added so far.
    std::uint64_t size() const noexcept;
    // Transposes the documents into posting lists and computes the
    // length-class tables.
    void finish();

private:
    struct State;
    Bm25Index& index_;
    std::unique_ptr<State> state_;
};

// One search result: a document position and its score.
struct Bm25Hit {
    double score;
    std::uint32_t pos;
};

// The top_k documents of highest BM25 score for `query` (tokenized like the
// documents), best first, ties by ascending position. Only scores above 0.0
// are ranked. A document's score sums the contributions of the distinct
// query terms in order of their first occurrence in the query.
std::vector<Bm25Hit> bm25_search(const Bm25Index& index, std::string_view query, std::uint64_t top_k);

}  // namespace lvx::lexical
