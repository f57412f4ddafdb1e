// Size of a nested payload as its readers see it. Graphs built in memory and
// YAML documents with aliases may hold one container in several places; a
// recursive reader walks it once per place, so a payload of a few dozen
// distinct containers can stand for millions of nodes. The measure below
// counts those nodes in time linear in the distinct containers (the size of
// each finished container is remembered) and never recurses natively, so it
// can run before any walk that would otherwise take exponential time. A
// container that holds itself is noted and its own repetitions are not
// counted; the rest of the payload is measured all the same, so that no
// cycle lets a shared subgraph beside it past a bound.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tmn {

namespace py = pybind11;

// Expanded graphs larger than this are refused before they are walked. Each
// expanded node is an operator instance and a register row, stepped at every
// row: at this bound a graph of the slowest (Python-written) operators still
// evaluates a few dozen rows in seconds, and uses a few hundred megabytes.
inline constexpr uint64_t kMaxExpandedGraphNodes = 100000;

struct Expansion {
    uint64_t tree = 0;     // nodes counted once per place they are reached from (saturating)
    uint64_t shared = 0;   // nodes counted once per distinct container
    bool cyclic = false;   // a container holds itself; the sizes then leave its repetitions out
    bool saturated() const { return tree == std::numeric_limits<uint64_t>::max(); }
};

inline uint64_t add_saturating(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// `children(obj, out)` returns false for a leaf, or true for a container
// after appending its children to `out`. It must not run Python code that
// could change the payload. Every node counts one, leaves and containers.
template <class Children>
Expansion measure_expansion(py::handle root, Children children) {
    struct Frame {
        PyObject* node;
        std::vector<py::object> kids;
        size_t next = 0;
        uint64_t tree = 1, shared = 1;
    };
    Expansion result;
    std::vector<Frame> stack;
    std::unordered_map<PyObject*, uint64_t> done;  // finished container -> tree size
    std::unordered_set<PyObject*> on_path;
    std::vector<py::object> keep_alive;  // finished containers stay alive while their address is a key
    {
        Frame f{root.ptr(), {}};
        if (!children(root, f.kids)) {
            result.tree = result.shared = 1;
            return result;
        }
        keep_alive.push_back(py::reinterpret_borrow<py::object>(root));
        on_path.insert(root.ptr());
        stack.push_back(std::move(f));
    }
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next < top.kids.size()) {
            py::object child = top.kids[top.next++];
            auto known = done.find(child.ptr());
            if (known != done.end()) {
                top.tree = add_saturating(top.tree, known->second);
                continue;
            }
            if (on_path.count(child.ptr())) {
                result.cyclic = true;
                continue;
            }
            Frame f{child.ptr(), {}};
            if (!children(child, f.kids)) {
                top.tree = add_saturating(top.tree, 1);
                top.shared = add_saturating(top.shared, 1);
                continue;
            }
            keep_alive.push_back(std::move(child));
            on_path.insert(f.node);
            stack.push_back(std::move(f));
            continue;
        }
        Frame finished = std::move(stack.back());
        stack.pop_back();
        on_path.erase(finished.node);
        done.emplace(finished.node, finished.tree);
        result.shared = add_saturating(result.shared, finished.shared);
        if (stack.empty()) {
            result.tree = finished.tree;
        } else {
            stack.back().tree = add_saturating(stack.back().tree, finished.tree);
        }
    }
    return result;
}

// Children of an expression-graph node held as plain dicts: the "children"
// list or tuple of a dict node. Anything else is a leaf.
// The items of a node's children when they are a list or a tuple (other
// values hold no children to measure).
inline void append_child_items(PyObject* kids, std::vector<py::object>& out) {
    if (!kids || !(PyList_Check(kids) || PyTuple_Check(kids))) return;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(kids);
    out.reserve(out.size() + static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        out.push_back(py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(kids, i)));
}

inline bool graph_dict_children(py::handle node, std::vector<py::object>& out) {
    if (!PyDict_Check(node.ptr())) return false;
    append_child_items(PyDict_GetItemString(node.ptr(), "children"), out);
    return true;
}

// The message part naming a graph's expanded size, "1048575" or, past the
// counter's range, "more than 18446744073709551614".
inline std::string expanded_size_text(const Expansion& e) {
    if (e.saturated()) return "more than " + std::to_string(std::numeric_limits<uint64_t>::max() - 1);
    return std::to_string(e.tree);
}

// The refusal of a graph whose expansion `e` is past the bound, opening with
// `subject`, or an empty text when it is within it.
inline std::string too_many_nodes_message(const Expansion& e, const char* subject = "Graph") {
    if (e.tree <= kMaxExpandedGraphNodes) return std::string();
    return std::string(subject) + " has " + expanded_size_text(e) +
           " nodes counting shared subgraphs at each use; at most " + std::to_string(kMaxExpandedGraphNodes) +
           " are allowed";
}

// The refusal of a graph that is too large or holds itself, opening with
// `subject`, or an empty text when it is neither. A graph that holds itself
// never ends for a walk, and one whose walk meets it again only after a large
// shared subgraph takes that subgraph's size at every repetition before its
// stack runs out: it is refused before any walk.
inline std::string oversized_graph_message(py::handle graph, const char* subject = "Graph") {
    const Expansion e = measure_expansion(graph, graph_dict_children);
    std::string refusal = too_many_nodes_message(e, subject);
    if (!refusal.empty()) return refusal;
    if (e.cyclic) return std::string(subject) + " must not contain itself";
    return std::string();
}

}  // namespace tmn
