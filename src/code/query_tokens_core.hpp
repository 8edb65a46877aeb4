// Identifier-like tokens of a question about code, with no interpreter types.
//
// The four token patterns
//   stems       \b(\w+)\.(py|rs|...|md)\b
//   qualified   \b([A-Za-z_]\w+)\.([A-Za-z_]\w+)\b
//   identifier  \b[A-Za-z_][A-Za-z0-9_]{3,}\b
//   camel       [A-Z][a-z0-9]*|[a-z][a-z0-9]*
// are served by hand-written scanners over the query's runs of word
// characters (\w: alphabetic, marks, decimal digits, connector punctuation,
// join controls). Every match of the first three patterns starts at a word
// boundary followed by a word character, so it starts at the start of a run;
// its greedy \w+ / [A-Za-z0-9_]+ parts cannot stop inside a run (no boundary
// there, and '.' is not a word character), so each part covers a whole run.
// Matching therefore reduces to tests on consecutive runs, with the same
// leftmost, non-overlapping matches as a backtracking engine.
#pragma once

#include <deque>
#include <string>
#include <string_view>

namespace lvx::code {

// The distinct tokens of `query`, lower-cased, each where it is first found:
// the stems of file names with a known extension, then the qualified names
// a.b (both halves, then the whole), then the identifiers of four or more
// characters, each followed by its camel-case and snake-case pieces of three
// or more characters.
std::deque<std::string> extract_query_tokens(std::string_view query);

}  // namespace lvx::code
