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

// A frequency of at least this much is kept in a list of its own; the byte
// that would hold it says so.
constexpr std::uint32_t kWideTf = 255;

// The (term, frequency) entries of all documents in corpus order, five bytes
// each: the term id, and the frequency in one byte, or kWideTf with the
// exact frequency next in the list of wide ones. In chunks, so that growing
// never copies and the transposition can release them as it goes. A chunk
// is a new block of kChunk entries or a block given to the list for reuse.
class ForwardList {
public:
    static constexpr std::size_t kChunk = std::size_t{1} << 20;
    // Smallest block worth taking for reuse.
    static constexpr std::size_t kMinReused = std::size_t{1} << 20;

    // Appends the n entries entry(0), ..., entry(n - 1), ForwardEntry values.
    template <class F>
    void append(std::size_t n, F&& entry) {
        std::size_t done = 0;
        while (done < n) {
            if (chunks_.empty() || chunks_.back().used == chunks_.back().capacity) add_chunk();
            Chunk& c = chunks_.back();
            const std::size_t k = std::min(n - done, c.capacity - c.used);
            std::uint32_t* const terms = c.terms() + c.used;
            std::uint8_t* const tfs = c.tfs() + c.used;
            for (std::size_t i = 0; i < k; ++i) {
                const ForwardEntry e = entry(done + i);
                terms[i] = e.term;
                tfs[i] = static_cast<std::uint8_t>(e.tf < kWideTf ? e.tf : kWideTf);
                if (e.tf >= kWideTf) [[unlikely]] wide_.push_back(e.tf);
            }
            c.used += k;
            size_ += k;
            done += k;
        }
    }
    // Takes memory that is no longer needed elsewhere (and was touched
    // lately) for the next chunk, in place of any taken before that no chunk
    // needed yet: the list holds at most one such block unused.
    void reuse(platform::LargeArray<std::uint8_t> block) {
        if (block.size() >= kMinReused) spare_ = std::move(block);
    }
    // Frees the memory taken for reuse that no chunk needed.
    void release_spare() noexcept { spare_.reset(); }
    std::size_t size() const noexcept { return size_; }
    // Calls f(term) for every entry's term in order.
    template <class F>
    void for_each_term(F&& f) const {
        for (const Chunk& c : chunks_) {
            const std::uint32_t* const terms = c.terms();
            for (std::size_t i = 0; i < c.used; ++i) f(terms[i]);
        }
    }
    // Calls f(terms, tfs, count) for every chunk in order, with its count
    // term ids and frequency bytes, and releases the chunk after use.
    template <class F>
    void consume(F&& f) {
        for (Chunk& c : chunks_) {
            f(static_cast<const std::uint32_t*>(c.terms()), static_cast<const std::uint8_t*>(c.tfs()), c.used);
            c.bytes.reset();
        }
        chunks_.clear();
        size_ = 0;
    }
    // The exact frequencies of the entries marked kWideTf, in order.
    const std::vector<std::uint32_t>& wide() const noexcept { return wide_; }

private:
    // `capacity` term ids, then as many frequency bytes.
    struct Chunk {
        platform::LargeArray<std::uint8_t> bytes;
        std::size_t capacity;
        std::size_t used;
        // The block starts on a cache line at least.
        std::uint32_t* terms() const noexcept { return reinterpret_cast<std::uint32_t*>(bytes.data()); }
        std::uint8_t* tfs() const noexcept { return bytes.data() + 4 * capacity; }
    };
    void add_chunk() {
        // A new block is left uninitialised: every entry is written before
        // it is read.
        platform::LargeArray<std::uint8_t> bytes =
            spare_.data() != nullptr ? std::move(spare_) : platform::LargeArray<std::uint8_t>(5 * kChunk);
        const std::size_t capacity = bytes.size() / 5;
        chunks_.push_back({std::move(bytes), capacity, 0});
    }
    std::vector<Chunk> chunks_;
    platform::LargeArray<std::uint8_t> spare_;
    std::vector<std::uint32_t> wide_;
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

// Stores n values as W-byte fields.
template <unsigned W>
void put_fields(std::uint8_t* out, const std::uint32_t* values, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) store_field<W>(out + W * i, values[i]);
}

// How the transposition writes a posting down before packing. Narrow: four
// bytes, the document above a frequency byte, for indexes of at most 2^24
// documents; a frequency byte of kWideTf sends to the record's entry in a
// list of wide frequencies. Wide: a Posting.
template <bool kNarrow>
using Record = std::conditional_t<kNarrow, std::uint32_t, Posting>;
constexpr std::uint64_t kNarrowDocuments = std::uint64_t{1} << 24;

// The frequency of a narrow record marked kWideTf.
struct WideTf {
    std::uint64_t record;
    std::uint32_t tf;
};

// Where the transposition writes its records (of `record` bytes each) in
// the buffer that packing then writes the stream into from its start. Before
// a block is written its records are copied out, so the stream must never
// reach the records still to read: after any c postings it may be no longer
// than the place returned plus c records. Two bounds of the stream after c
// postings serve:
//   - a two-byte header per block, of which there are at most
//     n_terms + n_postings / 128, and at most eight bytes per posting;
//   - those headers, as many bytes per posting as the widest gap needs
//     (gaps are below n_docs) and one for its frequency, and three more
//     for every posting of a block holding a frequency of kWideTf or more
//     (the only ones that can take four), which is at most 128 postings
//     per wide frequency.
std::size_t records_place(std::size_t n_terms, std::uint64_t n_postings, std::uint64_t n_docs, std::uint64_t n_wide,
                          std::size_t record) noexcept {
    const std::uint64_t headers = (2 * (n_terms + n_postings / kPostingBlock) + 7) & ~std::uint64_t{7};
    const std::uint64_t widest = field_bytes(static_cast<std::uint32_t>(n_docs > 0 ? n_docs - 1 : 0)) + 1;
    const std::uint64_t loose = (8 - record) * n_postings;
    const std::uint64_t tight = (widest > record ? (widest - record) * n_postings : 0) +
                                std::min(3 * n_postings, 3 * kPostingBlock * n_wide);
    return static_cast<std::size_t>(headers + ((std::min(loose, tight) + 7) & ~std::uint64_t{7}));
}

// Packs the postings of every term into blocks, in place: `buffer` holds
// each term's postings at records [starts[t], starts[t + 1]) from byte
// `records_at`. The buffer, cut to the bytes used, becomes the index's
// stream, and `starts` its byte offsets.
template <bool kNarrow>
void pack_postings(Bm25Index& ix, platform::LargeArray<std::uint8_t>& buffer, std::size_t records_at,
                   const std::vector<WideTf>& wide) {
    const std::size_t n_terms = ix.df.size();
    std::vector<std::uint64_t>& starts = ix.starts;
    std::uint8_t* const begin = buffer.data();
    const auto* const records = reinterpret_cast<const Record<kNarrow>*>(begin + records_at);
    std::uint8_t* out = begin;
    std::size_t next_wide = 0;
    // A block's records are read into these before its bytes may overwrite
    // them. Each step is a loop over the block that compilers vectorise:
    // documents and frequencies, then gaps and the or of the values (which
    // needs as many bytes as their maximum), then the fields.
    std::uint32_t docs[kPostingBlock + 1];  // docs[i + 1]: posting i's; docs[0]: the one before
    std::uint32_t gaps[kPostingBlock];
    std::uint32_t tfs[kPostingBlock];  // frequencies minus one
    std::uint64_t first = 0;           // the term's first record
    for (std::size_t t = 0; t < n_terms; ++t) {
        const std::uint64_t end = starts[t + 1];
        starts[t] = static_cast<std::uint64_t>(out - begin);
        // The term's first gap counts from document 0, as if after one at -1.
        std::uint32_t before = UINT32_MAX;
        for (std::uint64_t lo = first; lo < end; lo += kPostingBlock) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(lo + kPostingBlock, end) - lo);
            docs[0] = before;
            if constexpr (kNarrow) {
                for (std::size_t i = 0; i < n; ++i) {
                    const std::uint32_t r = records[lo + i];
                    docs[i + 1] = r >> 8;
                    tfs[i] = (r & 0xFF) - 1;
                }
                // The records marked kWideTf, in order.
                for (; next_wide < wide.size() && wide[next_wide].record < lo + n; ++next_wide) {
                    tfs[wide[next_wide].record - lo] = wide[next_wide].tf - 1;
                }
            } else {
                for (std::size_t i = 0; i < n; ++i) {
                    docs[i + 1] = records[lo + i].doc;
                    tfs[i] = records[lo + i].tf - 1;
                }
            }
            std::uint32_t gap_bits = 0, tf_bits = 0;
            for (std::size_t i = 0; i < n; ++i) {
                gaps[i] = docs[i + 1] - docs[i] - 1;
                gap_bits |= gaps[i];
                tf_bits |= tfs[i];
            }
            const unsigned g = field_bytes(gap_bits), f = tf_field_bytes(tf_bits);
            *out++ = static_cast<std::uint8_t>(g);
            *out++ = static_cast<std::uint8_t>(f);
            switch (g) {
                case 1: put_fields<1>(out, gaps, n); break;
                case 2: put_fields<2>(out, gaps, n); break;
                case 4: put_fields<4>(out, gaps, n); break;
                default: break;  // all gaps 0
            }
            out += n * g;
            switch (f) {
                case 1: put_fields<1>(out, tfs, n); break;
                case 4: put_fields<4>(out, tfs, n); break;
                default: break;  // all frequencies 1
            }
            out += n * f;
            before = docs[n];
        }
        first = end;
    }
    starts[n_terms] = static_cast<std::uint64_t>(out - begin);
    buffer.shrink(static_cast<std::size_t>(out - begin));
    ix.postings = std::move(buffer);
}

// Transposes the forward list into per-term posting lists and packs them:
// every posting is written as a record at its term's cursor, and documents
// come in order, so every term's records end up in ascending document
// order. The cursor of term t is starts[t + 1], which starts at the term's
// first record and ends at the next term's. `doc_terms` holds the entries
// of every document.
template <bool kNarrow>
void place_and_pack(Bm25Index& ix, ForwardList& forward, const std::vector<std::uint32_t>& doc_terms) {
    const std::size_t n_terms = ix.df.size();
    const std::size_t n_postings = forward.size();
    const std::size_t records_at =
        records_place(n_terms, n_postings, doc_terms.size(), forward.wide().size(), sizeof(Record<kNarrow>));
    platform::LargeArray<std::uint8_t> buffer(records_at + sizeof(Record<kNarrow>) * n_postings);
    // The buffer's storage takes the records' type as they are written.
    auto* const out = reinterpret_cast<Record<kNarrow>*>(buffer.data() + records_at);
    std::uint64_t* const cursor = ix.starts.data() + 1;
    const std::vector<std::uint32_t>& wide = forward.wide();
    std::vector<WideTf> wide_records(kNarrow ? wide.size() : 0);
    std::size_t n_wide = 0;
    std::uint32_t doc = 0;
    std::uint32_t left = doc_terms.empty() ? 0 : doc_terms[0];  // entries of `doc` still to come
    // Placing is a store to a random line for every posting: the line of
    // the posting kAhead entries on is fetched while this one is placed, and
    // the cursor it needs twice as far ahead.
    constexpr std::size_t kAhead = 16;
    forward.consume([&](const std::uint32_t* terms, const std::uint8_t* tfs, std::size_t count) {
        // The state in locals: the records' stores could otherwise be taken
        // to change it.
        std::uint32_t d = doc, l = left;
        std::size_t w = n_wide;
        const std::uint32_t* const doc_entries = doc_terms.data();
        for (std::size_t i = 0; i < count; ++i) {
            if (i + 2 * kAhead < count) [[likely]] {
                platform::prefetch(cursor + terms[i + 2 * kAhead]);
                platform::prefetch_for_write(out + cursor[terms[i + kAhead]]);
            }
            while (l == 0) l = doc_entries[++d];
            --l;
            const std::uint64_t at = cursor[terms[i]]++;
            const std::uint32_t tf = tfs[i];
            if constexpr (kNarrow) {
                out[at] = d << 8 | tf;
                if (tf == kWideTf) [[unlikely]] {
                    wide_records[w] = {at, wide[w]};
                    ++w;
                }
            } else {
                out[at] = {d, tf == kWideTf ? wide[w++] : tf};
            }
        }
        doc = d;
        left = l;
        n_wide = w;
    });
    // Packing reads the records in order.
    std::sort(wide_records.begin(), wide_records.end(),
              [](const WideTf& x, const WideTf& y) { return x.record < y.record; });
    pack_postings<kNarrow>(ix, buffer, records_at, wide_records);
}

}  // namespace

struct Bm25Builder::State {
    ForwardList forward;
    std::uint64_t narrow_limit;  // most documents placed as narrow records
    // The slot of each distinct term of the current document so far, which
    // counts its frequency.
    std::vector<std::uint32_t> entries;
    std::vector<std::uint64_t> doc_len;
    std::vector<std::uint32_t> doc_terms;  // distinct terms per document
    std::string buffer;
    struct Token {
        TermTable::Key key;
        std::string_view text;
    };
    std::vector<Token> tokens;  // the current window's, in text order
};

Bm25Builder::Bm25Builder(Bm25Index& index, std::uint64_t narrow_limit) : index_(index), state_(std::make_unique<State>()) {
    state_->narrow_limit = std::min(narrow_limit, kNarrowDocuments);
}

Bm25Builder::~Bm25Builder() = default;

std::uint64_t Bm25Builder::size() const noexcept { return state_->doc_len.size(); }

void Bm25Builder::add_document(std::string_view text) {
    State& st = *state_;
    TermTable& terms = index_.terms;
    if (st.doc_len.size() >= kMaxDocuments) throw std::length_error("too many documents");
    const auto p = static_cast<std::uint32_t>(st.doc_len.size());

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
    // The document's distinct terms so far, as the indexes of their slots.
    std::uint32_t n_entries = 0;
    const auto count_window = [&] {
        // Every token adds at most one entry.
        if (st.entries.size() < n_entries + n_window) st.entries.resize(n_entries + n_window);
        // The state in locals: the slots' stores could otherwise be taken to
        // change it.
        std::uint32_t* const entries = st.entries.data();
        std::uint32_t n = n_entries;
        const std::uint32_t doc = p;
        TermTable::Finder finder = terms.finder();
        for (const State::Token& token : std::span(tokens, n_window)) {
            TermTable::Slot* slot = finder.locate(token.text, token.key);
            if (slot->id1 == 0) [[unlikely]] {
                slot = &terms.add(slot, token.text, token.key);
                const TermTable::Finder next = terms.finder();
                // A growth moved every slot; the old array stays until the
                // document ends.
                if (next.slots() != finder.slots()) {
                    for (std::uint32_t i = 0; i < n; ++i) {
                        entries[i] = static_cast<std::uint32_t>(terms.slot_index(finder.slots()[entries[i]].id1 - 1));
                    }
                }
                finder = next;
            }
            // Whether a token repeats a term of the document is a coin toss:
            // both cases take the same path, chosen by arithmetic (compilers
            // turn a conditional back into a branch). A new entry is written
            // where the next one goes; a repeat leaves it to be overwritten.
            // At most 2^32 slots, so an index fits.
            const std::uint32_t fresh = slot->doc != doc ? 1 : 0;
            entries[n] = static_cast<std::uint32_t>(slot - finder.slots());
            n += fresh;
            const std::uint32_t tf = slot->tf & (fresh - 1);
            slot->tf = tf + (tf != UINT32_MAX ? 1 : 0);
            slot->doc = doc;
        }
        n_entries = n;
        n_tokens += n_window;
        n_window = 0;
    };
    const std::size_t capacity = st.tokens.size();
    for_each_token_batch(text, st.buffer, [&](const char* base, const std::size_t* edges, std::size_t n) {
        // The state in locals, the window's too: a token's stores could
        // otherwise be taken to change it. A growth of the table while a
        // full window is counted moves its slots.
        TermTable::Keyer keyer = terms.keyer();
        State::Token* const window = tokens;
        const std::size_t full = capacity;
        std::size_t w = n_window;
        for (std::size_t i = 0; i < n; ++i) {
            const std::string_view token(base + edges[2 * i], edges[2 * i + 1] - edges[2 * i]);
            const TermTable::Key key = keyer.key_padded(token);
            keyer.prefetch(key);
            window[w++] = {key, token};
            if (w == full) [[unlikely]] {
                n_window = w;
                count_window();
                keyer = terms.keyer();
                w = 0;
            }
        }
        n_window = w;
    });
    count_window();
    const TermTable::Slot* const slots = terms.finder().slots();
    const std::uint32_t* const entries = st.entries.data();
    st.forward.append(n_entries, [&](std::size_t i) {
        const TermTable::Slot& slot = slots[entries[i]];
        return ForwardEntry{slot.id1 - 1, slot.tf};
    });
    // The slots a growth of the table left behind hold the next entries.
    if (terms.has_retired()) st.forward.reuse(terms.take_retired().reuse_as<std::uint8_t>());
    st.doc_len.push_back(n_tokens);
    st.doc_terms.push_back(n_entries);
}

void Bm25Builder::finish() {
    State& st = *state_;
    Bm25Index& ix = index_;
    std::string().swap(st.buffer);
    std::vector<State::Token>().swap(st.tokens);
    std::vector<std::uint32_t>().swap(st.entries);
    st.forward.release_spare();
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

    // Transpose: count the postings of every term, lay out where each term's
    // postings start, then place them.
    ix.df.assign(n_terms, 0);
    forward.for_each_term([&](std::uint32_t term) { ++ix.df[term]; });
    std::vector<std::uint64_t>& first = ix.starts;
    first.assign(n_terms + 1, 0);
    for (std::size_t t = 0; t + 1 < n_terms; ++t) first[t + 2] = first[t + 1] + ix.df[t];
    if (n_docs <= st.narrow_limit) {
        place_and_pack<true>(ix, forward, doc_terms);
    } else {
        place_and_pack<false>(ix, forward, doc_terms);
    }
    std::vector<std::uint32_t>().swap(doc_terms);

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
