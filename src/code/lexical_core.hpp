// The lexical boosts of code search hits, with no interpreter types: a
// record's symbol name, symbol type, file stem, text and line span scored
// against the query's identifier tokens.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "code/gram_scanner.hpp"
#include "text/hash.hpp"

namespace lvx::code {

// Stem of the last '/'-separated component of a path ("" when there is none;
// empty and "." components are skipped, ".." has no stem): the name up to
// its last '.', unless that '.' starts the name.
std::string_view file_stem(std::string_view path);

// The fields of a code record that the boosts read.
struct CodeRecordFields {
    std::string_view symbol;       // lower-cased
    std::string_view symbol_type;  // lower-cased
    std::string_view path;         // file path (or source), as stored
    std::string_view text;
    std::optional<std::int64_t> start_line;
    std::optional<std::int64_t> end_line;
};

class LexicalScorer {
public:
    // The query tokens, lower-cased, in query order (duplicates allowed).
    explicit LexicalScorer(const std::vector<std::string>& tokens);

    bool has_tokens() const noexcept { return !all_.empty(); }

    // The boost of one record:
    //   1.0 when the symbol name is a token, else 0.5 when it contains a
    //   token of four or more bytes;
    //   + 0.4 when the lower-cased file stem is a token;
    //   + 1.0 when "stem.symbol" is a token;
    //   + 0.08 per distinct long token in the lower-cased text, at most 0.32;
    //   times 1.1 for a positive score of a method or function;
    //   + 0.05 for a line span below 31 (or negative), else + 0.02 below 81.
    double score(const CodeRecordFields& record);

private:
    bool any_long_token_in(std::string_view lowered) const;
    int long_tokens_in_text(std::string_view text);

    std::unordered_set<std::string, text::ByteHash, std::equal_to<>> all_;
    std::vector<std::string> long_tokens_;  // distinct, at least 4 bytes
    std::optional<GramScanner> scanner_;    // over long_tokens_

    // Scratch buffers, reused across records.
    std::string stem_, qualified_, text_;
    std::vector<std::uint32_t> seen_;  // per long token: the record that last found it
    std::uint32_t round_ = 0;
};

}  // namespace lvx::code
