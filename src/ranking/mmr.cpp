// mmr_rerank: maximal-marginal-relevance reordering with Jaccard word-set
// similarity, dropping near-duplicates. The host side reads the records and
// builds the result; the selection is in mmr_core.
#include <vector>

#include "ranking/common.hpp"
#include "ranking/mmr_core.hpp"

namespace lvx::ranking {
namespace {

struct MmrRerankArgs {
    ListArg results;
    double lambda_mult;
    double dup_threshold;
};

// Reads each record's score as its relevance and its text field as a word set. It returns the same
// record objects, in selection order, and leaves out the records skipped as near-duplicates.
PyObject* mmr_rerank(const MmrRerankArgs& args) {
    PyObject* const results = args.results.obj;
    const double lambda_mult = args.lambda_mult;
    const double dup_threshold = args.dup_threshold;

    const std::vector<Ref> items = snapshot(results);
    const std::size_t n = items.size();
    // Fewer than two records come back unchanged in a new list, with no dict check and no reading
    // of fields.
    if (n < 2) {
        Ref out = new_list(static_cast<Py_ssize_t>(n));
        for (std::size_t i = 0; i < n; ++i) list_set(out.get(), static_cast<Py_ssize_t>(i), items[i]);
        return out.release();
    }

    std::vector<double> relevance(n);
    std::vector<std::vector<std::uint32_t>> tokens(n);
    // Word numbers are shared by all records of this call, and sets.size() then gives the size of
    // the selection's membership table.
    WordSets sets;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* record = items[i].get();
        require_dict_item(record);
        relevance[i] = score_field_or_zero(record);
        TextRef text_ref = str_field_or_empty(record, keys::text);
        tokens[i] = sets.add(text_ref.view);
    }

    // With lambda_mult 0.5, a candidate of relevance 0.8 whose largest Jaccard similarity to the
    // selected records is 0.5 has value 0.4 - 0.25 = 0.15. At dup_threshold 0.85 it is dropped
    // once that similarity reaches 0.85.
    const std::vector<std::uint32_t> selected = mmr_select(relevance, tokens, sets.size(), lambda_mult, dup_threshold);
    Ref out = new_list(static_cast<Py_ssize_t>(selected.size()));
    for (std::size_t i = 0; i < selected.size(); ++i) list_set(out.get(), static_cast<Py_ssize_t>(i), items[selected[i]]);
    return out.release();
}

// lambda_mult defaults to 0.5 and dup_threshold to 0.85; results must be given.
LVX_FUNCTION(mmr_rerank, mmr_rerank,
             "Rerank results using Maximal Marginal Relevance (Jaccard text similarity).\n"
             "\n"
             "Iteratively selects the next document maximising:\n"
             "  lambda_mult * relevance_score - (1-lambda_mult) * max_jaccard_to_selected\n"
             "\n"
             "Documents with Jaccard >= dup_threshold to any already-selected document\n"
             "are dropped as near-duplicates.\n"
             "\n"
             "Returns a reordered + deduplicated list of the original dicts.",
             param<&MmrRerankArgs::results>("results"),
             param<&MmrRerankArgs::lambda_mult>("lambda_mult", 0.5),
             param<&MmrRerankArgs::dup_threshold>("dup_threshold", 0.85));

}  // namespace
}  // namespace lvx::ranking
