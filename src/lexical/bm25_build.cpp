// Index construction: one pass over the documents into a forward list of
// (term id, frequency) per document, then a transposition into per-term
// posting lists, packed into blocks, and the per-length-class tables.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "lexical/bm25_core.hpp"
#include "lexical/bm25_postings.hpp"
#include "lexical/tokenize.hpp"

namespace lvx::lexical {
namespace {

struct ForwardEntry {
    std::uint32_t term;
    std::uint32_t tf;
};

// The (term, frequency) entries of all documents in corpus order, in chunks,
// so that growing never copies and the transposition can release them as
// it goes. A document's entries are written in place: open() gives room
// for them, commit() keeps the ones it used.
class ForwardList {
public:
    static constexpr std::size_t kChunk = std::size_t{1} << 20;

    // Room for `room` entries after the committed ones. The first `kept` of
    // them are the entries written into the room the last open() gave; they
    // move along when the chunk has too little left.
    ForwardEntry* open(std::size_t room, std::size_t kept = 0) {
        if (chunks_.empty() || chunks_.back().entries.size() - chunks_.back().used < room) {
            const ForwardEntry* const from = chunks_.empty() ? nullptr : chunks_.back().entries.data() + chunks_.back().used;
            const std::size_t capacity = std::max(kChunk, room);
            // Left uninitialised: every entry is written before it is read.
            chunks_.push_back({platform::LargeArray<ForwardEntry>(capacity), 0});
            if (kept > 0) std::memcpy(chunks_.back().entries.data(), from, sizeof(ForwardEntry) * kept);
        }
        return chunks_.back().entries.data() + chunks_.back().used;
    }
    // Keeps the first n entries of the room given by the last open().
    void commit(std::size_t n) noexcept {
        if (n == 0) return;
        chunks_.back().used += n;
        size_ += n;
    }
    std::size_t size() const noexcept { return size_; }
    // Calls f(entry) for every entry in order.
    template <class F>
    void for_each(F&& f) const {
        for (const Chunk& c : chunks_) {
            const ForwardEntry* const e = c.entries.data();
            for (std::size_t i = 0; i < c.used; ++i) f(e[i]);
        }
    }
    // Calls f(entries, count) for every chunk in order, releasing each
    // chunk after use.
    template <class F>
    void consume(F&& f) {
        for (Chunk& c : chunks_) {
            f(static_cast<const ForwardEntry*>(c.entries.data()), c.used);
            c.entries.reset();
        }
        chunks_.clear();
        size_ = 0;
    }

private:
    struct Chunk {
        platform::LargeArray<ForwardEntry> entries;
        std::size_t used;
    };
    std::vector<Chunk> chunks_;
    std::size_t size_ = 0;
};

// Whether lengths up to `longest` are few enough to index a table by:
// lengths are token counts, mostly small, and the table stays within a few
// words per document.
bool table_of_lengths(std::uint64_t longest, std::size_t n_docs) noexcept {
    return longest <= 8 * static_cast<std::uint64_t>(n_docs) + 4096;
}

// The distinct document lengths in ascending order.
std::vector<std::uint64_t> distinct_lengths(const std::vector<std::uint64_t>& doc_len) {
    std::uint64_t longest = 0;
    for (const std::uint64_t len : doc_len) longest = std::max(longest, len);
    std::vector<std::uint64_t> lengths;
    if (table_of_lengths(longest, doc_len.size())) {
        std::vector<std::uint8_t> seen(static_cast<std::size_t>(longest) + 1, 0);
        for (const std::uint64_t len : doc_len) seen[len] = 1;
        for (std::size_t len = 0; len <= longest; ++len) {
            if (seen[len] != 0) lengths.push_back(len);
        }
    } else {
        lengths = doc_len;
        std::sort(lengths.begin(), lengths.end());
        lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
    }
    return lengths;
}

// Groups the documents by length: doc_class gets each document's class,
// `lengths` the length of each class in ascending order.
template <class C>
void assign_classes(const std::vector<std::uint64_t>& doc_len, const std::vector<std::uint64_t>& lengths,
                    std::vector<C>& doc_class) {
    doc_class.resize(doc_len.size());
    const std::uint64_t longest = lengths.empty() ? 0 : lengths.back();
    if (table_of_lengths(longest, doc_len.size())) {
        std::vector<C> class_of(static_cast<std::size_t>(longest) + 1);
        for (std::size_t c = 0; c < lengths.size(); ++c) class_of[lengths[c]] = static_cast<C>(c);
        for (std::size_t p = 0; p < doc_len.size(); ++p) doc_class[p] = class_of[doc_len[p]];
        return;
    }
    for (std::size_t p = 0; p < doc_len.size(); ++p) {
        const auto at = std::lower_bound(lengths.begin(), lengths.end(), doc_len[p]);
        doc_class[p] = static_cast<C>(at - lengths.begin());
    }
}

// One posting during the build: its document and its frequency.
struct Posting {
    std::uint32_t doc;
    std::uint32_t tf;
};

template <unsigned W>
void put_gaps(std::uint8_t* out, const Posting* postings, std::size_t n, std::uint32_t next_doc) {
    for (std::size_t i = 0; i < n; ++i) {
        store_field<W>(out + W * i, postings[i].doc - next_doc);
        next_doc = postings[i].doc + 1;
    }
}

template <unsigned W>
void put_frequencies(std::uint8_t* out, const Posting* postings, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) store_field<W>(out + W * i, postings[i].tf - 1);
}

// The transposition places every term's postings, as Posting records, this
// many bytes into one buffer; packing then writes the blocks from the start
// of the same buffer. A block's stream bytes are at most a two-byte header
// and eight per posting, and there are at most n_terms + n_postings / 128
// blocks, so the stream never overtakes the records it has still to read.
std::size_t pack_headroom(std::size_t n_terms, std::uint64_t n_postings) noexcept {
    const std::uint64_t headers = 2 * (n_terms + n_postings / kPostingBlock);
    return static_cast<std::size_t>((headers + 7) & ~std::uint64_t{7});
}

// Packs the postings of every term into blocks, in place: `buffer` holds
// each term's postings at records [starts[t], starts[t + 1]) from byte
// `headroom`. The buffer, cut to the bytes used, becomes the index's stream,
// and `starts` its byte offsets.
void pack_postings(Bm25Index& ix, platform::LargeArray<std::uint8_t>& buffer, std::size_t headroom) {
    const std::size_t n_terms = ix.df.size();
    std::vector<std::uint64_t>& starts = ix.starts;
    std::uint8_t* const begin = buffer.data();
    const std::uint8_t* const records = begin + headroom;
    std::uint8_t* out = begin;
    // A block's records are copied out before its bytes may overwrite them.
    Posting q[kPostingBlock];
    std::uint64_t first = 0;  // the term's first record
    for (std::size_t t = 0; t < n_terms; ++t) {
        const std::uint64_t end = starts[t + 1];
        starts[t] = static_cast<std::uint64_t>(out - begin);
        std::uint32_t next_doc = 0;
        for (std::uint64_t lo = first; lo < end; lo += kPostingBlock) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(lo + kPostingBlock, end) - lo);
            std::memcpy(q, records + sizeof(Posting) * lo, sizeof(Posting) * n);
            // The or of the values needs as many bytes as their maximum.
            std::uint32_t gaps = 0, freqs = 0;
            std::uint32_t d = next_doc;
            for (std::size_t i = 0; i < n; ++i) {
                gaps |= q[i].doc - d;
                d = q[i].doc + 1;
                freqs |= q[i].tf - 1;
            }
            const unsigned g = field_bytes(gaps), f = tf_field_bytes(freqs);
            *out++ = static_cast<std::uint8_t>(g);
            *out++ = static_cast<std::uint8_t>(f);
            switch (g) {
                case 1: put_gaps<1>(out, q, n, next_doc); break;
                case 2: put_gaps<2>(out, q, n, next_doc); break;
                case 4: put_gaps<4>(out, q, n, next_doc); break;
                default: break;  // all gaps 0
            }
            next_doc = d;
            out += n * g;
            switch (f) {
                case 1: put_frequencies<1>(out, q, n); break;
                case 4: put_frequencies<4>(out, q, n); break;
                default: break;  // all frequencies 1
            }
            out += n * f;
        }
        first = end;
    }
    starts[n_terms] = static_cast<std::uint64_t>(out - begin);
    buffer.shrink(static_cast<std::size_t>(out - begin));
    ix.postings = std::move(buffer);
}

}  // namespace

struct Bm25Builder::State {
    ForwardList forward;
    std::vector<std::uint64_t> doc_len;
    std::vector<std::uint32_t> doc_terms;  // distinct terms per document
    std::string buffer;
    struct Token {
        TermTable::Key key;
        std::string_view text;
    };
    std::vector<Token> tokens;  // the current window's, in text order
};

Bm25Builder::Bm25Builder(Bm25Index& index) : index_(index), state_(std::make_unique<State>()) {}

Bm25Builder::~Bm25Builder() = default;

std::uint64_t Bm25Builder::size() const noexcept { return state_->doc_len.size(); }

void Bm25Builder::add_document(std::string_view text) {
    State& st = *state_;
    TermTable& terms = index_.terms;
    if (st.doc_len.size() >= kMaxDocuments) throw std::length_error("too many documents");
    const auto p = static_cast<std::uint32_t>(st.doc_len.size());

    // The document's (term, frequency) entries, one per distinct term so far.
    ForwardEntry* entries = nullptr;
    std::uint32_t n_entries = 0;
    const auto count = [&](const State::Token& token) {
        TermTable::Slot& slot = terms.intern(token.text, token.key);
        // Whether a token repeats a term of the document is a coin toss:
        // both cases take the same path, chosen by arithmetic (compilers turn
        // a conditional back into a branch). A new entry is written where
        // the next one goes; a repeat leaves it to be overwritten. At most
        // kMaxTerms distinct terms, so `at` fits.
        const std::uint32_t fresh = slot.doc != p ? 1 : 0;
        entries[n_entries] = {slot.id1 - 1, 0};
        const std::uint32_t at = slot.local ^ ((slot.local ^ n_entries) & (0 - fresh));
        std::uint32_t& tf = entries[at].tf;
        tf += tf != UINT32_MAX;
        n_entries += fresh;
        slot.doc = p;
        slot.local = at;
    };
    // Tokens are cut, keyed and their slots fetched a window at a time, and
    // then counted: the cache misses of a window's rare terms overlap, and a
    // long document needs no more room than a window. A token and the white
    // space after it take at least two bytes, which sizes the window of a
    // short document.
    constexpr std::size_t kWindow = 4096;
    const std::size_t window = std::min(text.size() / 2 + 1, kWindow);
    if (st.tokens.size() < window) st.tokens.resize(window);
    State::Token* const tokens = st.tokens.data();
    std::size_t n_window = 0;
    std::uint64_t n_tokens = 0;
    const auto count_window = [&] {
        // Every token adds at most one entry.
        entries = st.forward.open(n_entries + n_window, n_entries);
        for (const State::Token& token : std::span(tokens, n_window)) count(token);
        n_tokens += n_window;
        n_window = 0;
    };
    for_each_token(text, st.buffer, [&](std::string_view token) {
        const TermTable::Key key = terms.key_padded(token);
        terms.prefetch(key);
        tokens[n_window++] = {key, token};
        if (n_window == st.tokens.size()) [[unlikely]] count_window();
    });
    count_window();
    st.forward.commit(n_entries);
    st.doc_len.push_back(n_tokens);
    st.doc_terms.push_back(n_entries);
}

void Bm25Builder::finish() {
    State& st = *state_;
    Bm25Index& ix = index_;
    std::string().swap(st.buffer);
    std::vector<State::Token>().swap(st.tokens);
    std::vector<std::uint64_t>& doc_len = st.doc_len;
    std::vector<std::uint32_t>& doc_terms = st.doc_terms;
    ForwardList& forward = st.forward;
    const std::size_t n_docs = doc_len.size();
    const std::size_t n_terms = ix.terms.size();
    std::uint64_t total_len = 0;
    for (const std::uint64_t len : doc_len) total_len += len;
    const double n = static_cast<double>(n_docs);
    ix.n_docs = n_docs;
    ix.avgdl = n_docs > 0 ? static_cast<double>(total_len) / n : 0.0;

    // Transpose: count the postings of every term, then place each posting
    // at its term's cursor. Documents come in order, so every term's
    // postings end up in ascending document order. The cursor of term t is
    // first[t + 1], which starts at the term's first record and ends at the
    // next term's: after placing, `first` holds where every term starts.
    ix.df.assign(n_terms, 0);
    forward.for_each([&](const ForwardEntry& e) { ++ix.df[e.term]; });
    std::vector<std::uint64_t>& first = ix.starts;
    first.assign(n_terms + 1, 0);
    for (std::size_t t = 0; t + 1 < n_terms; ++t) first[t + 2] = first[t + 1] + ix.df[t];
    const std::size_t n_postings = forward.size();
    {
        // One array of pairs: placing a posting touches one cache line.
        const std::size_t headroom = pack_headroom(n_terms, n_postings);
        platform::LargeArray<std::uint8_t> buffer(headroom + sizeof(Posting) * n_postings);
        // The buffer's storage takes the records' type as they are written.
        auto* const out = reinterpret_cast<Posting*>(buffer.data() + headroom);
        std::uint64_t* const cursor = first.data() + 1;
        std::uint32_t doc = 0;
        std::uint32_t left = n_docs > 0 ? doc_terms[0] : 0;  // entries of `doc` still to come
        // Placing is a store to a random line for every posting: the line
        // of the posting kAhead entries on is fetched while this one is
        // placed, and the cursor it needs twice as far ahead.
        constexpr std::size_t kAhead = 16;
        forward.consume([&](const ForwardEntry* e, std::size_t count) {
            for (std::size_t i = 0; i < count; ++i) {
                if (i + 2 * kAhead < count) [[likely]] {
                    platform::prefetch(cursor + e[i + 2 * kAhead].term);
                    platform::prefetch_for_write(out + cursor[e[i + kAhead].term]);
                }
                while (left == 0) left = doc_terms[++doc];
                --left;
                out[cursor[e[i].term]++] = {doc, e[i].tf};
            }
        });
        std::vector<std::uint32_t>().swap(doc_terms);
        pack_postings(ix, buffer, headroom);
    }

    // Length classes and the per-class tables.
    const std::vector<std::uint64_t> lengths = distinct_lengths(doc_len);
    const std::size_t n_classes = lengths.size();
    ix.n_classes = static_cast<std::uint32_t>(n_classes);
    if (n_classes <= 65536) {
        assign_classes(doc_len, lengths, ix.doc_class16);
    } else {
        assign_classes(doc_len, lengths, ix.doc_class32);
    }
    std::vector<std::uint64_t>().swap(doc_len);

    const double k1 = kBm25K1;
    const double b = kBm25B;
    const double k1_plus_1 = k1 + 1.0;
    const double one_minus_b = 1.0 - b;
    const double avgdl = std::max(ix.avgdl, 1e-9);
    ix.norm.resize(n_classes);
    for (std::size_t c = 0; c < n_classes; ++c) {
        const double dl = static_cast<double>(lengths[c]);
        ix.norm[c] = ((dl * b) / avgdl + one_minus_b) * k1;
    }
    // Frequencies up to 2^tf_shift (1 to 32, as many as fit kTableCells
    // cells) are looked up; the table stays at most a few hundred kilobytes.
    constexpr std::size_t kTableCells = std::size_t{1} << 15;
    unsigned shift = 0;
    while (shift < 5 && (n_classes << (shift + 1)) <= kTableCells) ++shift;
    ix.tf_shift = shift;
    const std::size_t row = std::size_t{1} << shift;
    ix.quotient.resize(n_classes * row);
    for (std::size_t c = 0; c < n_classes; ++c) {
        for (std::size_t tf = 1; tf <= row; ++tf) {
            const double t = static_cast<double>(tf);
            ix.quotient[c * row + tf - 1] = (k1_plus_1 * t) / (ix.norm[c] + t);
        }
    }
    ix.terms.compact();
}

}  // namespace lvx::lexical
