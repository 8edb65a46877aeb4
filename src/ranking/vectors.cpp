// cosine_similarity and resolve_entity_alias_groups: reading the vectors and
// building the results (the kernels are in vectors_core.*).
#include "ranking/common.hpp"
#include "ranking/vectors_core.hpp"

namespace lvx::ranking {
namespace {

// --- cosine_similarity ----------------------------------------------------------

struct CosineSimilarityArgs {
    std::vector<double> a;
    std::vector<double> b;
};

// Uses only the first min(|a|, |b|) elements: cosine([1, 0], [1, 1, 5]) takes a dot product of 1
// over norms 1 and √2, giving about 0.7071.
PyObject* cosine_similarity(const CosineSimilarityArgs& args) {
    return to_py_float(cosine(args.a, args.b)).release();
}

LVX_FUNCTION(cosine_similarity, cosine_similarity,
             "Compute cosine similarity between two float vectors.\n"
             "Returns 0.0 for zero-norm vectors (avoids div-by-zero).",
             param<&CosineSimilarityArgs::a>("a"),
             param<&CosineSimilarityArgs::b>("b"));

// --- resolve_entity_alias_groups ---------------------------------------------------

// Rows that are lists, element by element through the float conversion
// (0.0 when an element does not convert), then narrowed to float.
Rows read_rows(PyObject* embeddings) {
    const std::vector<Ref> items = snapshot(embeddings);
    Rows rows;
    rows.offset.reserve(items.size());
    rows.length.reserve(items.size());
    std::size_t expected = 0;
    // A first pass sums the list lengths so that the flat data buffer is reserved once.
    for (const Ref& item : items) {
        if (PyList_Check(item.get())) expected += static_cast<std::size_t>(PyList_GET_SIZE(item.get()));
    }
    rows.data.reserve(expected);
    for (const Ref& item : items) {
        PyObject* row = item.get();
        // Items that are not lists get no row, so the positions returned as group members count
        // list items only: for [list, 5, list], the second list is row 1.
        if (!PyList_Check(row)) continue;
        const std::size_t start = rows.data.size();
        // The size is read at every step: a conversion may run code that
        // changes the row.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(row); ++i) {
            PyObject* x = PyList_GET_ITEM(row, i);
            double d;
            if (PyFloat_CheckExact(x)) {
                d = PyFloat_AS_DOUBLE(x);
            } else {
                Ref hold = Ref::borrow(x);
                d = float_of(x).value_or(0.0);
            }
            rows.data.push_back(static_cast<float>(d));
        }
        // An empty list still gets a row of length 0, which keeps later positions aligned and
        // never joins a group.
        rows.offset.push_back(start);
        rows.length.push_back(rows.data.size() - start);
    }
    return rows;
}

struct ResolveEntityAliasGroupsArgs {
    ListArg embeddings;
    double threshold;
};

// Returns a list of lists of row positions, one inner list per group of rows joined transitively
// by a cosine of at least threshold. A row matched to nothing appears in no group.
PyObject* resolve_entity_alias_groups(const ResolveEntityAliasGroupsArgs& args) {
    Rows rows = read_rows(args.embeddings.obj);
    // The threshold is narrowed to float, and the rows are normalised in place before any pair is
    // tested.
    const std::vector<std::vector<std::uint32_t>> groups = alias_groups(rows, static_cast<float>(args.threshold));
    Ref out = new_list();
    // Only groups of two or more rows come back, in ascending order of their root.
    for (const auto& group : groups) {
        Ref list = new_list(static_cast<Py_ssize_t>(group.size()));
        for (std::size_t i = 0; i < group.size(); ++i) list_set(list.get(), static_cast<Py_ssize_t>(i), to_py_int(group[i]));
        list_append(out.get(), list);
    }
    return out.release();
}

// threshold has no default and must be given.
LVX_FUNCTION(resolve_entity_alias_groups, resolve_entity_alias_groups,
             "Group embedding row indices whose cosine similarity exceeds `threshold`.\n"
             "\n"
             "This avoids materializing the full NxN similarity matrix in Python.",
             param<&ResolveEntityAliasGroupsArgs::embeddings>("embeddings"),
             param<&ResolveEntityAliasGroupsArgs::threshold>("threshold"));

}  // namespace
}  // namespace lvx::ranking
