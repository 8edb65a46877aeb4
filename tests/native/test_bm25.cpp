// The BM25 index without the interpreter: the term dictionary, the builder's
// posting blocks (wide gaps, large frequencies, many blocks per term) and
// search scores against the formula evaluated directly.
#include <doctest/doctest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lexical/bm25_core.hpp"

using lvx::lexical::Bm25Builder;
using lvx::lexical::Bm25Hit;
using lvx::lexical::Bm25Index;
using lvx::lexical::TermTable;

namespace {

// ASCII white-space split and lower-casing: the tokenizer on ASCII text.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    for (const char ch : text + " ") {
        if (ch == ' ') {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
        }
    }
    return out;
}

// Scores of every document for `query`, straight from the formula, with the
// index's order of operations; the top_k best, as search ranks them.
std::vector<Bm25Hit> expected_hits(const std::vector<std::string>& docs, const std::string& query, std::size_t top_k) {
    const double k1 = lvx::lexical::kBm25K1, b = lvx::lexical::kBm25B;
    std::vector<std::map<std::string, std::uint64_t>> tf(docs.size());
    std::vector<double> dl(docs.size());
    double total = 0;
    std::map<std::string, std::uint64_t> df;
    for (std::size_t d = 0; d < docs.size(); ++d) {
        const auto words = split(docs[d]);
        for (const auto& w : words) ++tf[d][w];
        for (const auto& [w, n] : tf[d]) ++df[w];
        dl[d] = static_cast<double>(words.size());
        total += dl[d];
    }
    const double avgdl = std::max(total / static_cast<double>(docs.size()), 1e-9);
    std::vector<std::string> terms;
    for (const auto& w : split(query)) {
        if (df.count(w) != 0 && std::find(terms.begin(), terms.end(), w) == terms.end()) terms.push_back(w);
    }
    std::vector<Bm25Hit> hits;
    for (std::size_t d = 0; d < docs.size(); ++d) {
        double score = 0.0;
        for (const auto& w : terms) {
            const auto it = tf[d].find(w);
            if (it == tf[d].end()) continue;
            const double t = static_cast<double>(it->second);
            const double norm = ((dl[d] * b) / avgdl + (1.0 - b)) * k1;
            const double c = ((k1 + 1.0) * t) / (norm + t) * lvx::lexical::bm25_idf(docs.size(), df[w]);
            score = c + score;
        }
        if (score > 0.0) hits.push_back({score, static_cast<std::uint32_t>(d)});
    }
    std::stable_sort(hits.begin(), hits.end(), [](const Bm25Hit& x, const Bm25Hit& y) { return x.score > y.score; });
    if (hits.size() > top_k) hits.resize(top_k);
    return hits;
}

Bm25Index build(const std::vector<std::string>& docs, std::uint64_t narrow_limit = UINT64_MAX) {
    Bm25Index ix;
    Bm25Builder builder(ix, narrow_limit);
    for (const auto& d : docs) builder.add_document(d);
    builder.finish();
    return ix;
}

void check_same(const std::vector<Bm25Hit>& got, const std::vector<Bm25Hit>& want) {
    REQUIRE(got.size() == want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        CHECK(got[i].pos == want[i].pos);
        CHECK(got[i].score == want[i].score);  // bit for bit
    }
}

// "rare" is in the first and the last of 70000 documents (a gap past 16
// bits); "many" is in every third document with a frequency that grows past
// the lookup table and past one byte; "all" is everywhere.
std::vector<std::string> wide_blocks_corpus() {
    std::vector<std::string> docs;
    for (int d = 0; d < 70000; ++d) {
        std::string text = "all";
        if (d == 0 || d == 69999) text += " rare";
        if (d % 3 == 0) {
            const int reps = d % 700 == 0 ? 300 + d / 700 : 1 + d % 40;
            for (int r = 0; r < reps; ++r) text += " many";
        }
        text += " w" + std::to_string(d % 97);
        docs.push_back(text);
    }
    return docs;
}

// Each late document holds its own term 300 times or more: every block is one
// posting with a four-byte gap and a four-byte frequency, the most bytes a
// block can take for what it packs.
std::vector<std::string> widest_blocks_corpus() {
    std::vector<std::string> docs(65536);
    for (int d = 65536; d < 65800; ++d) {
        std::string text;
        for (int r = 0; r < 300 + d % 5; ++r) text += " u" + std::to_string(d);
        docs.push_back(text);
    }
    return docs;
}

}  // namespace

TEST_CASE("term ids follow insertion order; terms sharing 16-byte prefixes stay apart") {
    TermTable t;
    const std::vector<std::string> words{"a", "sixteen-bytes-xx", "sixteen-bytes-xxy", "sixteen-bytes-xxz", "", "b"};
    for (const auto& w : words) t.intern(w, t.key(w));
    REQUIRE(t.size() == words.size());
    for (std::uint32_t i = 0; i < words.size(); ++i) {
        CHECK(t.find(words[i]) == i);
        CHECK(t.term(i) == words[i]);
    }
    CHECK(t.find("sixteen-bytes-x") == TermTable::kNone);
    CHECK(t.find("sixteen-bytes-xxyz") == TermTable::kNone);
    // Interning again finds the same slot.
    CHECK(t.intern("b", t.key("b")).id1 == 6);
}

TEST_CASE("long terms are told apart by all their bytes") {
    // Same first 8 or 16 bytes and the same length; lengths around 255,
    // where the slot's tag stops holding the exact length.
    TermTable t;
    std::vector<std::string> words{"abcdefgh-tail-one-x", "abcdefgh-tail-one-y", "abcdefgh-tail-two-x",
                                   "abcdefghijklmnopq", "abcdefghijklmnopr"};
    for (const std::size_t n : {254, 255, 256, 300}) {
        words.push_back(std::string(n, 'z'));
        words.push_back(std::string(n - 1, 'z') + "y");
    }
    for (const auto& w : words) t.intern(w, t.key(w));
    REQUIRE(t.size() == words.size());
    for (std::uint32_t i = 0; i < words.size(); ++i) {
        CHECK(t.find(words[i]) == i);
        CHECK(t.term(i) == words[i]);
    }
    for (const std::string& absent : std::vector<std::string>{"abcdefgh-tail-one-z", "abcdefgh-tail-one-",
                                                              std::string(257, 'z'), std::string(254, 'z') + "x"}) {
        CHECK(t.find(absent) == TermTable::kNone);
    }
}

TEST_CASE("the table keeps every term through growth; padded keys equal plain ones") {
    TermTable t;
    std::vector<std::string> words;
    for (int i = 0; i < 50000; ++i) words.push_back("w" + std::to_string(i * 7919) + (i % 3 == 0 ? "-a-long-suffix-past-16" : ""));
    for (const auto& w : words) {
        std::string padded = w + std::string(16, '\0');
        const auto k = t.keyer().key_padded(std::string_view(padded.data(), w.size()));
        const auto plain = t.key(w);
        REQUIRE(k.hash == plain.hash);
        REQUIRE(k.tag == plain.tag);
        t.intern(w, k);
    }
    REQUIRE(t.size() == words.size());
    for (std::uint32_t i = 0; i < words.size(); ++i) REQUIRE(t.find(words[i]) == i);
}

TEST_CASE("search scores equal the formula; ties go to the lower position") {
    const std::vector<std::string> docs{
        "the quick brown fox", "the lazy dog", "quick quick fox jumps over the dog", "", "Fox", "the lazy dog",
    };
    const Bm25Index ix = build(docs);
    CHECK(ix.n_docs == docs.size());
    for (const std::string q : {"fox", "the dog", "quick fox fox quick", "lazy", "missing words", "dog lazy the"}) {
        CAPTURE(q);
        check_same(lvx::lexical::bm25_search(ix, q, 10), expected_hits(docs, q, 10));
        check_same(lvx::lexical::bm25_search(ix, q, 1), expected_hits(docs, q, 1));
    }
    // Documents 1 and 5 are equal: the lower position comes first.
    const auto hits = lvx::lexical::bm25_search(ix, "lazy", 10);
    REQUIRE(hits.size() == 2);
    CHECK(hits[0].pos == 1);
    CHECK(hits[1].pos == 5);
    CHECK(lvx::lexical::bm25_search(ix, "fox", 0).empty());
    CHECK(lvx::lexical::bm25_search(build({}), "fox", 5).empty());
}

TEST_CASE("posting blocks hold wide gaps, large frequencies and many blocks per term") {
    const std::vector<std::string> docs = wide_blocks_corpus();
    const Bm25Index ix = build(docs);
    for (const std::string q : {"rare", "many", "rare many w5", "all w3", "w96 many"}) {
        CAPTURE(q);
        check_same(lvx::lexical::bm25_search(ix, q, 25), expected_hits(docs, q, 25));
    }
}

TEST_CASE("length classes are exact for lengths far past the document count") {
    // A few documents, one of them far longer than the others: its length is
    // larger than a table indexed by length would be allowed to grow.
    std::vector<std::string> docs{"alpha beta", "beta gamma gamma", ""};
    std::string long_doc;
    for (int i = 0; i < 20000; ++i) long_doc += i % 5 == 0 ? "alpha " : "filler" + std::to_string(i % 13) + " ";
    docs.push_back(long_doc);
    docs.push_back("gamma alpha alpha delta");
    const Bm25Index ix = build(docs);
    CHECK(ix.n_classes == 5);
    for (const std::string q : {"alpha", "gamma beta", "filler3 alpha"}) {
        CAPTURE(q);
        check_same(lvx::lexical::bm25_search(ix, q, 10), expected_hits(docs, q, 10));
    }
}

TEST_CASE("postings packed in place keep every posting when every block is at its widest") {
    const std::vector<std::string> docs = widest_blocks_corpus();
    const Bm25Index ix = build(docs);
    for (const std::string q : {"u65536", "u65537 u65799", "u65700 u65701 u65702"}) {
        CAPTURE(q);
        check_same(lvx::lexical::bm25_search(ix, q, 5), expected_hits(docs, q, 5));
    }
}

TEST_CASE("a document longer than the builder's window counts every token, across a chunk's end") {
    // 1,043,576 entries come first, a few thousand short of the end of the
    // first chunk of the builder's forward list (2^20 entries); then a
    // document of 12,000 tokens over 3,000 terms: its entries run past the
    // chunk's end, every window after its first counts terms the first one
    // entered, and the table grows twice while its first window is counted.
    std::vector<std::string> docs;
    std::string words;
    for (int w = 0; w < 1000; ++w) words += " w" + std::to_string(w);
    for (int d = 0; d < 1043; ++d) docs.push_back(words);
    std::string head;
    for (int w = 0; w < 576; ++w) head += " w" + std::to_string(w);
    docs.push_back(head);
    std::string long_doc;
    for (int r = 0; r < 4; ++r) {
        for (int x = 0; x < 3000; ++x) long_doc += " x" + std::to_string(x) + (x % 7 == 0 ? " w1" : "");
    }
    docs.push_back(long_doc);
    docs.push_back("x5 w3 x2999 x2999");
    const Bm25Index ix = build(docs);
    for (const std::string q : {"x0", "x5", "x2999", "w1", "w999 x7", "w575 w576"}) {
        CAPTURE(q);
        check_same(lvx::lexical::bm25_search(ix, q, 5), expected_hits(docs, q, 5));
    }
}

TEST_CASE("postings written down in four bytes or in eight pack to the same bytes") {
    // Frequencies on both sides of the one-byte mark (254, 255, 256), many
    // of them in one document and in one block, wide gaps and long lists.
    std::vector<std::string> mixed;
    for (int d = 0; d < 3000; ++d) {
        std::string text = "w" + std::to_string(d % 11);
        for (const int t : {254, 255, 256}) {
            if (d % (t - 250) == 0) {
                for (int r = 0; r < t + d % 3 - 1; ++r) text += " f" + std::to_string(t);
            }
        }
        mixed.push_back(text);
    }
    for (const auto& docs : {mixed, wide_blocks_corpus(), widest_blocks_corpus()}) {
        const Bm25Index narrow = build(docs);
        const Bm25Index wide = build(docs, 0);
        REQUIRE(narrow.postings.size() == wide.postings.size());
        CHECK(std::equal(narrow.postings.data(), narrow.postings.data() + narrow.postings.size(), wide.postings.data()));
        CHECK(narrow.starts == wide.starts);
        CHECK(narrow.df == wide.df);
    }
    for (const std::string q : {"f254", "f255 f256", "w3 f255"}) {
        CAPTURE(q);
        check_same(lvx::lexical::bm25_search(build(mixed), q, 20), expected_hits(mixed, q, 20));
    }
}

TEST_CASE("entries stay in place when the forward list reuses the slots left by the table's growth") {
    // 2M entries over 200,450 terms: the table grows past 2^15 slots four
    // times while the list fills its first chunk and goes on into the slot
    // arrays the growths left behind, of other sizes than its own chunks.
    // Every document has the same 450 common words and 50 terms of its own,
    // term j of them 1 + j % 3 times.
    constexpr int kDocs = 4000;
    std::vector<std::string> docs;
    std::uint64_t dl = 0;
    for (int d = 0; d < kDocs; ++d) {
        std::string text;
        for (int j = 0; j < 450; ++j) text += " w" + std::to_string(j);
        for (int j = 0; j < 50; ++j) {
            for (int r = 0; r <= j % 3; ++r) text += " u" + std::to_string(d) + "x" + std::to_string(j);
        }
        if (d == 0) dl = split(text).size();
        docs.push_back(std::move(text));
    }
    const Bm25Index ix = build(docs);
    REQUIRE(ix.terms.size() == 450 + 50 * kDocs);
    for (std::uint32_t t = 0; t < 450; ++t) CHECK(ix.df[t] == kDocs);
    // Every document has the same length: a term of one document scores
    // by its frequency alone.
    const double k1 = lvx::lexical::kBm25K1, b = lvx::lexical::kBm25B;
    const double len = static_cast<double>(dl);
    const double norm = ((len * b) / len + (1.0 - b)) * k1;
    const double idf = lvx::lexical::bm25_idf(kDocs, 1);
    for (int d = 0; d < kDocs; ++d) {
        for (int j = 0; j < 50; ++j) {
            const auto hits = lvx::lexical::bm25_search(ix, "u" + std::to_string(d) + "x" + std::to_string(j), 3);
            const double tf = 1.0 + j % 3;
            REQUIRE(hits.size() == 1);
            REQUIRE(hits[0].pos == static_cast<std::uint32_t>(d));
            REQUIRE(hits[0].score == ((k1 + 1.0) * tf) / (norm + tf) * idf + 0.0);
        }
    }
}
