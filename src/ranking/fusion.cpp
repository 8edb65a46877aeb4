// score_fusion_rrf and score_fusion_weighted: merging a vector result list
// with a BM25 result list (the score arithmetic is in fusion_core.*).
#include "ranking/common.hpp"
#include "ranking/fusion_core.hpp"

namespace lvx::ranking {
namespace {

// --- reciprocal rank fusion ---------------------------------------------------------

struct ScoreFusionRrfArgs {
    ListArg vector_results;
    ListArg bm25_results;
    // Added to each zero-based position before taking the reciprocal: with k = 60 the first record
    // of a list adds 1/60 and the third adds 1/62.
    std::int64_t k;
};

// Each record adds 1/(pos + k) for every list it appears in, with pos counted from zero, and
// records are matched by their id field. An id at vector position 0 and BM25 position 2, with k =
// 60, scores 1/60 + 1/62 ≈ 0.0328. The output holds one record per distinct id, ordered by that
// sum.
PyObject* score_fusion_rrf(const ScoreFusionRrfArgs& args) {
    const GcPause pause;
    const double kf = static_cast<double>(args.k);
    const std::vector<Ref> vec = snapshot(args.vector_results.obj);
    const std::vector<Ref> bm = snapshot(args.bm25_results.obj);

    // Sized for the case where no id repeats across or within the two lists.
    IdTable ids(vec.size() + bm.size());
    std::vector<double> fused;
    std::vector<double> vector_score;
    std::vector<char> seen_in_vector;
    std::vector<PyObject*> kept;  // borrowed from the snapshots

    // Returns the slot of the item's id. The first time an id is met, a new slot opens at the end
    // of all four parallel vectors, so the record kept for an id is the first one seen, vector
    // list before BM25 list. An id repeated within one list adds once per occurrence.
    auto contribute = [&](PyObject* item, std::size_t pos) -> std::uint32_t {
        require_dict_item(item);
        auto [slot, added] = ids.insert(str_field_or_empty(item, keys::id), static_cast<std::uint32_t>(fused.size()));
        if (added) {
            fused.push_back(0.0);
            vector_score.push_back(0.0);
            seen_in_vector.push_back(0);
            kept.push_back(item);
        }
        fused[slot] = 1.0 / (static_cast<double>(pos) + kf) + fused[slot];
        return slot;
    };

    for (std::size_t i = 0; i < vec.size(); ++i) {
        PyObject* item = vec[i].get();
        // The id is read before the score, as the record is met.
        const std::uint32_t slot = contribute(item, i);
        // When an id repeats in the vector list, the score of its last occurrence is the one
        // reported.
        vector_score[slot] = score_field_or_zero(item);
        seen_in_vector[slot] = 1;
    }
    // BM25 positions restart at zero. Records met only here keep their BM25 record and report a
    // vector_score of 0.0.
    for (std::size_t j = 0; j < bm.size(); ++j) contribute(bm[j].get(), j);

    // The order is stable, so equal sums keep slot order: records from the vector list come before
    // records first met in the BM25 list.
    const std::vector<std::uint32_t> order = order_by_score_desc(fused);
    Ref out = new_list(static_cast<Py_ssize_t>(order.size()));
    for (std::size_t o = 0; o < order.size(); ++o) {
        const std::uint32_t s = order[o];
        Ref copy = copy_record(kept[s]);
        dict_set(copy.get(), keys::score.get(), to_py_float(fused[s]));
        dict_set(copy.get(), keys::vector_score.get(), to_py_float(seen_in_vector[s] ? vector_score[s] : 0.0));
        list_set(out.get(), static_cast<Py_ssize_t>(o), std::move(copy));
    }
    return out.release();
}

// k defaults to 60; vector_results and bm25_results must be given.
LVX_FUNCTION(score_fusion_rrf, score_fusion_rrf,
             "Merge vector + BM25 results using Reciprocal Rank Fusion.\n"
             "k: RRF smoothing constant (default 60).\n"
             "Preserves original vector score in \"vector_score\" field.",
             param<&ScoreFusionRrfArgs::vector_results>("vector_results"),
             param<&ScoreFusionRrfArgs::bm25_results>("bm25_results"),
             param<&ScoreFusionRrfArgs::k>("k", 60));

// --- weighted fusion -------------------------------------------------------------

std::vector<double> raw_scores(const std::vector<Ref>& items) {
    std::vector<double> out;
    out.reserve(items.size());
    // Non-dict items count as 0.0 so that each score stays at its item's position. The loops below
    // then call require_dict_item on every item.
    for (const Ref& item : items) out.push_back(PyDict_Check(item.get()) ? score_field_or_zero(item.get()) : 0.0);
    return out;
}

struct ScoreFusionWeightedArgs {
    ListArg vector_results;
    ListArg bm25_results;
    double weight;
};

// Each list's scores are min-max normalised on their own. The vector part is scaled by weight and
// the BM25 part by 1 - weight, and the two are summed when an id is in both lists. With weight
// 0.7, vector scores [0.9, 0.5, 0.1] become [1, 0.5, 0] and BM25 scores [12, 4] become [1, 0]. An
// id at vector position 1 and BM25 position 0 then scores 0.5 * 0.7 + 1 * 0.3 = 0.65.
PyObject* score_fusion_weighted(const ScoreFusionWeightedArgs& args) {
    const GcPause pause;
    const double weight = args.weight;
    const double bm25_weight = 1.0 - weight;
    const std::vector<Ref> vec = snapshot(args.vector_results.obj);
    const std::vector<Ref> bm = snapshot(args.bm25_results.obj);

    const std::vector<double> raw_vec = raw_scores(vec);
    const std::vector<double> raw_bm = raw_scores(bm);
    // A list whose scores all lie within 1e-12 of each other normalises to all 1.0 when the
    // largest is positive, and to all 0.0 otherwise.
    const std::vector<double> norm_vec = min_max_norm(raw_vec);
    const std::vector<double> norm_bm = min_max_norm(raw_bm);

    IdTable ids(vec.size() + bm.size());
    std::vector<Ref> merged;
    std::vector<double> fused;
    merged.reserve(vec.size() + bm.size());
    fused.reserve(vec.size() + bm.size());

    for (std::size_t i = 0; i < vec.size(); ++i) {
        PyObject* item = vec[i].get();
        require_dict_item(item);
        TextRef id = str_field_or_empty(item, keys::id);
        Ref copy = copy_record(item);
        // vector_score reports the raw, unnormalised vector score, not the normalised one used for
        // fusion.
        dict_set(copy.get(), keys::vector_score.get(), to_py_float(raw_vec[i]));
        ids.assign(std::move(id), static_cast<std::uint32_t>(merged.size()));
        merged.push_back(std::move(copy));
        fused.push_back(norm_vec[i] * weight);
    }

    // One float object, created the first time it is needed and shared by every BM25-only record.
    Ref zero;
    for (std::size_t j = 0; j < bm.size(); ++j) {
        PyObject* item = bm[j].get();
        require_dict_item(item);
        TextRef id = str_field_or_empty(item, keys::id);
        const double contribution = norm_bm[j] * bm25_weight;
        const std::int64_t p = ids.find(id);
        // An id already merged, from either list, keeps its first record and only gains this BM25
        // contribution.
        if (p >= 0) {
            fused[static_cast<std::size_t>(p)] = contribution + fused[static_cast<std::size_t>(p)];
            continue;
        }
        Ref copy = copy_record(item);
        if (!zero) zero = to_py_float(0.0);
        dict_set(copy.get(), keys::vector_score.get(), zero);
        // Marks records that appear only in the BM25 list; their score is the BM25 contribution
        // alone.
        dict_set(copy.get(), keys::fused_only.get(), to_py_bool(true));
        ids.assign(std::move(id), static_cast<std::uint32_t>(merged.size()));
        merged.push_back(std::move(copy));
        fused.push_back(contribution);
    }

    // Written only after every contribution is summed, so a record in both lists carries its full
    // fused score.
    for (std::size_t p = 0; p < merged.size(); ++p) dict_set(merged[p].get(), keys::score.get(), to_py_float(fused[p]));

    const std::vector<std::uint32_t> order = order_by_score_desc(fused);
    Ref out = new_list(static_cast<Py_ssize_t>(order.size()));
    for (std::size_t o = 0; o < order.size(); ++o) {
        // Each record moves into the output exactly once, because order lists each position once.
        list_set(out.get(), static_cast<Py_ssize_t>(o), std::move(merged[order[o]]));
    }
    return out.release();
}

LVX_FUNCTION(score_fusion_weighted, score_fusion_weighted,
             "Merge vector + BM25 results using weighted normalized score fusion.\n"
             "weight: 1.0 = pure semantic, 0.0 = pure lexical.\n"
             "Returns a combined list sorted by fused score descending.",
             param<&ScoreFusionWeightedArgs::vector_results>("vector_results"),
             param<&ScoreFusionWeightedArgs::bm25_results>("bm25_results"),
             param<&ScoreFusionWeightedArgs::weight>("weight", 0.7));

}  // namespace
}  // namespace lvx::ranking
