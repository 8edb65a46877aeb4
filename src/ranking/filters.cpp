// dedupe_best_by_id and filter_results_by_threshold.
#include <cstring>

#include "ranking/common.hpp"

namespace lvx::ranking {
namespace {

// --- dedupe_best_by_id ------------------------------------------------------------

struct DedupeBestByIdArgs {
    ListArg results;
};

// Keeps one record per id, in order of first appearance. Each new id gets the next index into best
// and best_score, and a later record with the same id replaces that entry only when its score is
// higher; records with empty id text are skipped.
PyObject* dedupe_best_by_id(const DedupeBestByIdArgs& args) {
    const GcPause pause;
    const std::vector<Ref> items = snapshot(args.results.obj);
    // Sized by the item count, so the table stays at most half full even when every id differs.
    IdTable ids(items.size());
    std::vector<Ref> best;
    std::vector<double> best_score;

    for (const Ref& item : items) {
        require_dict_item(item.get());
        TextRef id = str_field_or_empty(item.get(), keys::id);
        if (id.view.empty()) continue;
        const double score = score_field_or_zero(item.get());
        // Example: ids a, b, a with scores 1, 2, 3 yield [a with 3, b with 2]. The second a reuses
        // slot 0 and replaces that record, so the order does not change.
        const std::int64_t p = ids.find(id);
        if (p < 0) {
            ids.insert(std::move(id), static_cast<std::uint32_t>(best.size()));
            // Output entries are shallow copies, so replacing top-level keys in them leaves the
            // caller's records unchanged.
            best.push_back(copy_record(item.get()));
            best_score.push_back(score);
        } else if (score > best_score[static_cast<std::size_t>(p)]) {
            // Strictly greater only: equal scores keep the earlier record,
            // and NaN neither replaces nor is replaced.
            best[static_cast<std::size_t>(p)] = copy_record(item.get());
            best_score[static_cast<std::size_t>(p)] = score;
        }
    }

    // The list is created at its final size, and each slot is filled once by moving the reference
    // out of best.
    Ref out = new_list(static_cast<Py_ssize_t>(best.size()));
    for (std::size_t i = 0; i < best.size(); ++i) list_set(out.get(), static_cast<Py_ssize_t>(i), std::move(best[i]));
    return out.release();
}

LVX_FUNCTION(dedupe_best_by_id, dedupe_best_by_id,
             "",
             param<&DedupeBestByIdArgs::results>("results"));

// --- filter_results_by_threshold ------------------------------------------------------

// A host bool that is true; a NumPy boolean scalar counts as a bool.
bool is_true_bool(PyObject* value) {
    if (PyBool_Check(value)) return value == Py_True;
    const char* name = Py_TYPE(value)->tp_name;
    // Matches only the two NumPy boolean type names; other truthy values such as 1 or "yes" do not
    // count.
    if (std::strcmp(name, "numpy.bool") != 0 && std::strcmp(name, "numpy.bool_") != 0) return false;
    Ref hold = Ref::borrow(value);
    const int truth = PyObject_IsTrue(value);
    // A failing truth test is cleared and counts as false rather than raising.
    if (truth < 0) {
        PyErr_Clear();
        return false;
    }
    return truth == 1;
}

struct FilterResultsByThresholdArgs {
    ListArg results;
    double threshold;
    std::string_view score_field;
};

PyObject* filter_results_by_threshold(const FilterResultsByThresholdArgs& args) {
    const GcPause pause;
    const double threshold = args.threshold;
    const std::string_view field = args.score_field;
    // Interned, so that a lookup meets the record's own (usually interned)
    // key object by identity before comparing texts.
    PyObject* interned = to_py(field).release();
    PyUnicode_InternInPlace(&interned);
    const Ref field_key = Ref::steal(interned);
    // The fallback is the other score key. With the default field "vector_score" it falls back to
    // "score", and with "score" it falls back to "vector_score".
    PyObject* const fallback_key = field == "score" ? keys::vector_score.get() : keys::score.get();
    PyObject* const fused_only_key = keys::fused_only.get();

    const std::vector<Ref> items = snapshot(args.results.obj);
    Ref out = new_list();
    for (const Ref& item : items) {
        PyObject* record = item.get();
        require_dict_item(record);
        bool keep;
        const Ref marker = lookup_or_missing(record, fused_only_key);
        // A record whose fused_only value is a true bool is kept whatever its score.
        if (marker && is_true_bool(marker.get())) {
            keep = true;
        } else {
            std::optional<double> score = optional_f64_field(record, field_key.get());
            if (!score) score = optional_f64_field(record, fallback_key);
            // A record with neither field scores 0.0, so it passes a threshold of 0.0 but not 0.5.
            // A NaN score compares false and is dropped.
            keep = score.value_or(0.0) >= threshold;
        }
        if (keep) list_append(out.get(), copy_record(record));
    }
    return out.release();
}

LVX_FUNCTION(filter_results_by_threshold, filter_results_by_threshold,
             "",
             param<&FilterResultsByThresholdArgs::results>("results"),
             param<&FilterResultsByThresholdArgs::threshold>("threshold"),
             param<&FilterResultsByThresholdArgs::score_field>("score_field", "vector_score"));

}  // namespace
}  // namespace lvx::ranking
