// extract_code_query_tokens: identifier-like tokens of a question about code
// (the scanners are in query_tokens_core.*).
#include <deque>
#include <string>
#include <string_view>

#include "code/query_tokens_core.hpp"
#include "module/core.hpp"

namespace lvx::code {
namespace {

// Argument record whose field is bound to the Python parameter "query" by the registration below.
struct ExtractCodeQueryTokensArgs {
    std::string_view query;
};

// Copies the tokens into a Python list in their first-insertion order. For example,
// "auth/login.py" yields login (stem), then py and login.py (qualified pair), then auth
// (identifier).
PyObject* extract_code_query_tokens(const ExtractCodeQueryTokensArgs& args) {
    const std::deque<std::string> tokens = extract_query_tokens(args.query);
    // The list is presized, so every slot from 0 to size-1 is filled by the loop below before the
    // list is handed back.
    Ref out = new_list(static_cast<Py_ssize_t>(tokens.size()));
    for (std::size_t i = 0; i < tokens.size(); ++i) list_set(out.get(), static_cast<Py_ssize_t>(i), to_py(tokens[i]));
    // Ownership of the new list passes to the caller.
    return out.release();
}

LVX_FUNCTION(extract_code_query_tokens, extract_code_query_tokens,
             "Extract identifier-like tokens from a code query.\n"
             "\n"
             "Mirrors `code_retrieval._extract_code_query_tokens`. Tokens come from:\n"
             "- basename stems of file names, with a known extension stripped (`auth/login.py` -> `login`);\n"
             "- qualified names: `foo.bar` yields `foo`, `bar` and `foo.bar`;\n"
             "- every identifier of at least 4 characters, plus its CamelCase and snake_case parts\n"
             "  of at least 3 characters.\n"
             "\n"
             "Returns a list of lower-case tokens (each once, in no particular order); the caller\n"
             "wraps it in a `frozenset`.",
             param<&ExtractCodeQueryTokensArgs::query>("query"));

}  // namespace
}  // namespace lvx::code
