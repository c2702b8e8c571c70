/*
 * Builds a model from the inside out. A Msg gathers encoded fields in a byte string, and a
 * finished Msg goes into its parent as a length-prefixed field. The free functions make the
 * messages a caller collects in a Graph, and write wraps that graph in a model and saves it. Field
 * numbers follow the ONNX schema, and nothing here checks that names connect or that shapes fit
 * the data.
 */
#pragma once

// Writes small ONNX model files for the tests: just enough of the protobuf wire format for a
// graph of a few nodes with float inputs, constant initialisers and float outputs.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace onnx_writer {

class Msg {
public:
    std::string bytes;

    Msg& varint_field(int field, std::uint64_t v) {
        key(field, 0);
        varint(v);
        return *this;
    }
    Msg& bytes_field(int field, const std::string& b) {
        key(field, 2);
        varint(b.size());
        bytes += b;
        return *this;
    }
    // Copies the bytes m holds now, so m must be complete first: later additions to it don't reach
    // the parent.
    Msg& msg_field(int field, const Msg& m) { return bytes_field(field, m.bytes); }

private:
    // Field 8 with wire type 2 gives (8 << 3) | 2 = 0x42.
    void key(int field, int wire) { varint((static_cast<std::uint64_t>(field) << 3) | wire); }
    void varint(std::uint64_t v) {
        // Seven bits per byte, lowest group first, with the top bit set while more follow: 2048
        // becomes 0x80 0x10. Zero still takes one byte.
        while (v >= 0x80) {
            bytes += static_cast<char>((v & 0x7f) | 0x80);
            v >>= 7;
        }
        bytes += static_cast<char>(v);
    }
};

constexpr int kFloat = 1;
constexpr int kInt64 = 7;

// A dimension is a fixed size, or -1 for a named free dimension.
inline Msg value_info(const std::string& name, const std::vector<std::int64_t>& dims, int elem = kFloat) {
    Msg shape;
    int free_index = 0;
    for (auto d : dims) {
        Msg dim;
        // Only free dimensions advance the counter, so {1, -1, -1} for "y" gives 1, y_d0, y_d1.
        // Zero counts as a fixed size.
        if (d >= 0) dim.varint_field(1, static_cast<std::uint64_t>(d));
        else dim.bytes_field(2, name + "_d" + std::to_string(free_index++));
        shape.msg_field(1, dim);
    }
    Msg tensor_type;
    tensor_type.varint_field(1, elem).msg_field(2, shape);
    Msg type;
    type.msg_field(1, tensor_type);
    Msg vi;
    vi.bytes_field(1, name).msg_field(2, type);
    return vi;
}

inline Msg float_tensor(const std::string& name, const std::vector<std::int64_t>& dims, const std::vector<float>& values) {
    Msg t;
    for (auto d : dims) t.varint_field(1, static_cast<std::uint64_t>(d));
    t.varint_field(2, kFloat).bytes_field(8, name);
    std::string raw(values.size() * 4, '\0');
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!values.empty()) std::memcpy(raw.data(), values.data(), raw.size());
    t.bytes_field(9, raw);
    return t;
}

inline Msg int64_tensor(const std::string& name, const std::vector<std::int64_t>& values) {
    Msg t;
    // The shape is one-dimensional, taken from the count: four values give dims [4].
    t.varint_field(1, values.size()).varint_field(2, kInt64).bytes_field(8, name);
    std::string raw(values.size() * 8, '\0');
    std::memcpy(raw.data(), values.data(), raw.size());
    t.bytes_field(9, raw);
    return t;
}

inline Msg node(const std::string& op, const std::vector<std::string>& in, const std::vector<std::string>& out) {
    Msg n;
    for (const auto& i : in) n.bytes_field(1, i);
    for (const auto& o : out) n.bytes_field(2, o);
    // The node is named after its first output, as in "Mul_add_67", so out must not be empty.
    n.bytes_field(3, op + "_" + out.front()).bytes_field(4, op);
    return n;
}

struct Graph {
    std::vector<Msg> nodes, initializers, inputs, outputs;
};

// Serialises the graph as a model of IR version 8, default domain opset 13.
inline void write(const std::filesystem::path& path, const Graph& g) {
    Msg graph;
    // Nodes keep the caller's order, and ONNX wants each one after the nodes whose outputs it
    // reads.
    for (const auto& n : g.nodes) graph.msg_field(1, n);
    graph.bytes_field(2, "tiny");
    for (const auto& t : g.initializers) graph.msg_field(5, t);
    for (const auto& i : g.inputs) graph.msg_field(11, i);
    for (const auto& o : g.outputs) graph.msg_field(12, o);
    Msg opset;
    opset.bytes_field(1, "").varint_field(2, 13);
    Msg model;
    model.varint_field(1, 8).bytes_field(2, "quibex-tests").msg_field(7, graph).msg_field(8, opset);
    std::ofstream(path, std::ios::binary) << model.bytes;
}

}  // namespace onnx_writer
