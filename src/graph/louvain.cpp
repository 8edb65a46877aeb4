// run_louvain: one level of Louvain local moving on a weighted undirected
// graph given as node labels and (source, target, weight) edges.
//
// Labels are resolved to node indices once, while the input is read; the
// moving itself is graph/louvain_core's.
#include <cstdint>
#include <vector>

#include "graph/host.hpp"
#include "graph/louvain_core.hpp"
#include "module/core.hpp"
#include "module/records.hpp"

namespace lvx::graph {
namespace {

// The str hash, computed by str's own hash function so that an overriding
// __hash__ of a subclass never runs.
Py_hash_t text_hash(PyObject* s) {
    const Py_hash_t h = PyUnicode_Type.tp_hash(s);
    if (h == -1) throw PyErrorSet{};
    return h;
}

// Label text -> node index; a label inserted again takes the later index.
class LabelIndex {
public:
    explicit LabelIndex(const std::vector<Ref>& labels) : labels_(labels) {
        std::size_t cap = 16;
        while (cap < labels.size() * 2) cap *= 2;
        mask_ = cap - 1;
        slots_.assign(cap, kEmpty);
        hashes_.resize(labels.size());
        for (std::size_t i = 0; i < labels.size(); ++i) {
            hashes_[i] = text_hash(labels[i].get());
            Node& slot = find_slot(labels[i].get(), hashes_[i]);
            slot = static_cast<Node>(i);
        }
    }

    // Index of the node labelled with the text of `s`, or kEmpty.
    Node find(PyObject* s, Py_hash_t h) const {
        for (std::size_t p = static_cast<std::size_t>(h) & mask_;; p = (p + 1) & mask_) {
            const Node n = slots_[p];
            if (n == kEmpty || (hashes_[n] == h && same_text(labels_[n].get(), s))) return n;
        }
    }

    static constexpr Node kEmpty = kNoNode;

private:
    Node& find_slot(PyObject* s, Py_hash_t h) {
        for (std::size_t p = static_cast<std::size_t>(h) & mask_;; p = (p + 1) & mask_) {
            Node& n = slots_[p];
            if (n == kEmpty || (hashes_[n] == h && same_text(labels_[n].get(), s))) return n;
        }
    }

    const std::vector<Ref>& labels_;
    std::vector<Node> slots_;
    std::vector<Py_hash_t> hashes_;
    std::size_t mask_ = 0;
};

// Node index of an edge endpoint: its text, or the empty label when it is not text.
Node endpoint(const LabelIndex& index, PyObject* label, PyObject* empty) {
    PyObject* s = is_text(label) ? label : empty;
    return index.find(s, text_hash(s));
}

WeightedEdges read_edges(PyObject* edges, const LabelIndex& index) {
    WeightedEdges out;
    Ref empty = empty_str();
    walk_list(edges, [&](PyObject* item) {
        const bool is_tuple = PyTuple_Check(item);
        Ref a, b, w;
        if (is_tuple) {
            const Py_ssize_t size = PyTuple_GET_SIZE(item);
            if (size < 2) return;
            a = Ref::borrow(PyTuple_GET_ITEM(item, 0));
            b = Ref::borrow(PyTuple_GET_ITEM(item, 1));
            if (size >= 3) w = Ref::borrow(PyTuple_GET_ITEM(item, 2));
        } else if (PyList_Check(item)) {
            if (PyList_GET_SIZE(item) < 2) return;
            a = Ref::borrow(PyList_GET_ITEM(item, 0));
            b = Ref::borrow(PyList_GET_ITEM(item, 1));
            if (PyList_GET_SIZE(item) >= 3) w = Ref::borrow(PyList_GET_ITEM(item, 2));
        } else {
            return;
        }
        const Node s = endpoint(index, a.get(), empty.get());
        const Node t = endpoint(index, b.get(), empty.get());
        const double weight = float_or(w, 1.0);  // may run host code; s and t are already resolved
        if (s == LabelIndex::kEmpty || t == LabelIndex::kEmpty) return;
        if (is_tuple && s == t) return;  // a tuple self-loop is dropped, a list one kept
        out.source.push_back(s);
        out.target.push_back(t);
        out.weight.push_back(weight);
    });
    return out;
}

struct RunLouvainArgs {
    ListArg nodes;
    ListArg edges;
    double resolution;
};

PyObject* run_louvain(const RunLouvainArgs& args) {
    Ref nodes = Ref::borrow(args.nodes.obj);
    Ref edges = Ref::borrow(args.edges.obj);
    const double resolution = args.resolution;

    // Labels are exact strs held here: host code run while reading the edges
    // cannot take them away, and no subclass behaviour reaches the result.
    const Py_ssize_t n_nodes = PyList_GET_SIZE(nodes.get());
    if (n_nodes == 0) return new_dict().release();
    if (static_cast<std::uint64_t>(n_nodes) >= LabelIndex::kEmpty) raise(PyExc_MemoryError, "too many nodes");
    const std::size_t n = static_cast<std::size_t>(n_nodes);
    std::vector<Ref> labels;
    labels.reserve(n);
    {
        Ref empty = empty_str();
        for (std::size_t i = 0; i < n; ++i) {
            PyObject* node = PyList_GET_ITEM(nodes.get(), static_cast<Py_ssize_t>(i));
            labels.push_back(is_text(node) ? exact_str(node) : empty);
        }
    }
    const LabelIndex index(labels);
    const WeightedEdges records = read_edges(edges.get(), index);
    const std::vector<Node> community = louvain_communities(n, records, resolution);

    std::vector<Ref> ids;
    Ref result = new_dict();
    for (std::size_t i = 0; i < n; ++i) {
        if (community[i] == ids.size()) ids.push_back(to_py_uint(community[i]));
        dict_set(result.get(), labels[i].get(), ids[community[i]]);
    }
    return result.release();
}

LVX_FUNCTION(run_louvain, run_louvain,
             "Run Louvain community detection on a weighted undirected graph.\n"
             "\n"
             "nodes: list[str]  \u2014 node labels\n"
             "edges: list[tuple[str, str, float]]  \u2014 (source, target, weight)\n"
             "resolution: modularity resolution parameter (1.0 = standard Louvain)\n"
             "\n"
             "Returns dict[str, int] mapping node label \u2192 community ID.\n"
             "Isolated nodes each get their own community.\n"
             "Returns empty dict for an empty graph.",
             param<&RunLouvainArgs::nodes>("nodes"),
             param<&RunLouvainArgs::edges>("edges"),
             param<&RunLouvainArgs::resolution>("resolution", 1.0));

}  // namespace
}  // namespace lvx::graph
