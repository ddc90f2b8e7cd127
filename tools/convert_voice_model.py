#!/usr/bin/python3
"""Builds assets/voice_model.onnx from the speech-activity network shipped in an npm package.

The source file wraps an 8 kHz and a 16 kHz network in an `If` on its `sr`
input and carries the recurrent state as one [2, N, 128] tensor. We keep only
the 16 kHz network and rewrite it as one flat graph with the interface our
voice gate runs:

    input [1, 576] float, h [1, 1, 128], c [1, 1, 128]
    -> speech_probs [1], hn [1, 1, 128], cn [1, 1, 128]

Its right-side reflect padding of 64 samples gives four frames; reflect padding
of 128 on both sides gives five frames whose last four are the same samples,
so the first frame is dropped after the transform.

Usage: convert_voice_model.py SOURCE.onnx OUT.onnx
Needs Debian's python3-onnx and python3-numpy.
"""

import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SAMPLES = 576
HIDDEN = 128
# Opset 18 differs from 17 for the ops used here only in Pad's optional axes,
# which the graph does not use; python3-onnx 1.12 only knows up to 17.
OPSET = 18
IR_VERSION = 8

# Weights by their name inside the 16 kHz branch, with the shapes we rely on.
WEIGHTS = {
    "stft.forward_basis_buffer": (258, 1, 256),
    "encoder.0.reparam_conv.weight": (128, 129, 3),
    "encoder.0.reparam_conv.bias": (128,),
    "encoder.1.reparam_conv.weight": (64, 128, 3),
    "encoder.1.reparam_conv.bias": (64,),
    "encoder.2.reparam_conv.weight": (64, 64, 3),
    "encoder.2.reparam_conv.bias": (64,),
    "encoder.3.reparam_conv.weight": (128, 64, 3),
    "encoder.3.reparam_conv.bias": (128,),
    "decoder.rnn.weight_ih": (4 * HIDDEN, HIDDEN),
    "decoder.rnn.weight_hh": (4 * HIDDEN, HIDDEN),
    "decoder.rnn.bias_ih": (4 * HIDDEN,),
    "decoder.rnn.bias_hh": (4 * HIDDEN,),
    "decoder.decoder.2.weight": (1, HIDDEN, 1),
    "decoder.decoder.2.bias": (1,),
}

# (stride, padding) of the four encoder convolutions, kernel 3 each.
ENCODER = [(1, 1), (2, 1), (2, 1), (1, 1)]


def fail(text):
    sys.exit("convert_voice_model: " + text)


def attrs(node):
    return {a.name: helper.get_attribute_value(a) for a in node.attribute}


def sixteen_k_branch(model):
    """The `then` graph of the If that the sr == 16000 test selects."""
    graph = model.graph
    names = [i.name for i in graph.input]
    if names != ["input", "state", "sr"]:
        fail(f"unexpected inputs {names}")
    ifs = [n for n in graph.node if n.op_type == "If"]
    if len(ifs) != 1:
        fail("expected one If node at the top level")
    equal = [n for n in graph.node if n.op_type == "Equal"]
    consts = {n.output[0]: n for n in graph.node if n.op_type == "Constant"}
    if len(equal) != 1 or equal[0].input[0] != "sr" or equal[0].output[0] != ifs[0].input[0]:
        fail("the If is not selected by the sample rate")
    rate = numpy_helper.to_array(attrs(consts[equal[0].input[1]])["value"])
    if int(rate) != 16000:
        fail(f"the If's then branch is for {int(rate)} Hz, not 16000")
    return attrs(ifs[0])["then_branch"]


def collect_weights(branch):
    found = {}
    for node in branch.node:
        if node.op_type != "Constant":
            continue
        for name, shape in WEIGHTS.items():
            if node.output[0].endswith("__" + name):
                value = numpy_helper.to_array(attrs(node)["value"])
                if value.shape != shape or value.dtype != np.float32:
                    fail(f"{name}: {value.dtype} {value.shape}, expected float32 {shape}")
                found[name] = value
    missing = sorted(set(WEIGHTS) - set(found))
    if missing:
        fail(f"weights not found: {missing}")
    return found


def check_layers(branch):
    """The branch must compute what we rebuild: same convolutions, padding and LSTM."""
    convs = [attrs(n) for n in branch.node if n.op_type == "Conv"]
    expected = [([256], [128], [0, 0])] + [([3], [s], [p, p]) for s, p in ENCODER] + [([1], [1], [0, 0])]
    got = [(a["kernel_shape"], a["strides"], a["pads"]) for a in convs]
    if got != expected:
        fail(f"convolutions {got}, expected {expected}")
    if any(a.get("group", 1) != 1 or a.get("dilations", [1]) != [1] for a in convs):
        fail("grouped or dilated convolution in the source")
    pads = [n for n in branch.node if n.op_type == "Pad"]
    if len(pads) != 1 or attrs(pads[0]).get("mode") != b"reflect":
        fail("expected one reflect Pad")
    pad_consts = [
        numpy_helper.to_array(attrs(n)["value"]).tolist()
        for n in branch.node
        if n.op_type == "Constant" and n.output[0].endswith("/stft/padding/Constant_1_output_0")
    ]
    if pad_consts != [[0, 64]]:
        fail(f"source padding {pad_consts}, expected [[0, 64]] (64 samples on the right)")

    def all_nodes(graph):
        for n in graph.node:
            yield n
            for a in n.attribute:
                if a.type == onnx.AttributeProto.GRAPH:
                    yield from all_nodes(a.g)

    lstms = [n for n in all_nodes(branch) if n.op_type == "LSTM"]
    # The export holds one LSTM per branch of its batched/unbatched If; both must be plain.
    if not lstms:
        fail("no LSTM in the source")
    for lstm in lstms:
        a = attrs(lstm)
        if a.get("hidden_size") != HIDDEN or a.get("direction", b"forward") != b"forward" or len(a) != 1:
            fail(f"LSTM attributes {a}")


def onnx_gate_order(w):
    """Rows in PyTorch's gate order (input, forget, cell, output) to ONNX's (input, output, forget, cell)."""
    i, f, g, o = np.split(w, 4, axis=0)
    return np.concatenate([i, o, f, g], axis=0)


def build(weights):
    w = weights
    init = []

    def const(name, value):
        init.append(numpy_helper.from_array(np.asarray(value), name))
        return name

    def i64(name, values):
        return const(name, np.array(values, dtype=np.int64))

    const("stft_basis", w["stft.forward_basis_buffer"])
    for k in range(4):
        const(f"encoder{k}_weight", w[f"encoder.{k}.reparam_conv.weight"])
        const(f"encoder{k}_bias", w[f"encoder.{k}.reparam_conv.bias"])
    const("lstm_w", onnx_gate_order(w["decoder.rnn.weight_ih"])[None])
    const("lstm_r", onnx_gate_order(w["decoder.rnn.weight_hh"])[None])
    bias = np.concatenate([onnx_gate_order(w["decoder.rnn.bias_ih"]), onnx_gate_order(w["decoder.rnn.bias_hh"])])
    const("lstm_b", bias[None])
    const("decoder_weight", w["decoder.decoder.2.weight"])
    const("decoder_bias", w["decoder.decoder.2.bias"])
    i64("pads", [0, 128, 0, 128])
    i64("axis_1", [1])
    i64("axis_2", [2])
    i64("zero", [0])
    i64("one", [1])
    i64("bins", [129])
    i64("end", [np.iinfo(np.int64).max])
    i64("decoder_shape", [-1, HIDDEN, 1])
    i64("flat", [-1])

    n = helper.make_node
    nodes = [
        n("Pad", ["input", "pads"], ["padded"], mode="reflect"),
        n("Unsqueeze", ["padded", "axis_1"], ["signal"]),
        n("Conv", ["signal", "stft_basis"], ["stft"], kernel_shape=[256], strides=[128], pads=[0, 0]),
        n("Slice", ["stft", "one", "end", "axis_2"], ["frames"]),
        n("Slice", ["frames", "zero", "bins", "axis_1"], ["real"]),
        n("Slice", ["frames", "bins", "end", "axis_1"], ["imag"]),
        n("Mul", ["real", "real"], ["real_sq"]),
        n("Mul", ["imag", "imag"], ["imag_sq"]),
        n("Add", ["real_sq", "imag_sq"], ["power"]),
        n("Sqrt", ["power"], ["magnitude"]),
    ]
    previous = "magnitude"
    for k, (stride, pad) in enumerate(ENCODER):
        nodes += [
            n("Conv", [previous, f"encoder{k}_weight", f"encoder{k}_bias"], [f"encoder{k}"],
              kernel_shape=[3], strides=[stride], pads=[pad, pad]),
            n("Relu", [f"encoder{k}"], [f"encoder{k}_relu"]),
        ]
        previous = f"encoder{k}_relu"
    nodes += [
        # [N, 128, 1] -> [1, N, 128]: one time step per row for the LSTM.
        n("Transpose", [previous], ["sequence"], perm=[2, 0, 1]),
        n("LSTM", ["sequence", "lstm_w", "lstm_r", "lstm_b", "", "h", "c"], ["lstm_y", "hn", "cn"],
          hidden_size=HIDDEN),
        # Y is [1, 1, N, 128] with one step and one direction: the same values as [N, 128, 1].
        n("Reshape", ["lstm_y", "decoder_shape"], ["features"]),
        n("Relu", ["features"], ["features_relu"]),
        n("Conv", ["features_relu", "decoder_weight", "decoder_bias"], ["logit"], kernel_shape=[1]),
        n("Sigmoid", ["logit"], ["probs"]),
        n("Reshape", ["probs", "flat"], ["speech_probs"]),
    ]

    f32 = TensorProto.FLOAT
    graph = helper.make_graph(
        nodes,
        "main_graph",
        inputs=[
            helper.make_tensor_value_info("input", f32, [1, SAMPLES]),
            helper.make_tensor_value_info("h", f32, [1, 1, HIDDEN]),
            helper.make_tensor_value_info("c", f32, [1, 1, HIDDEN]),
        ],
        outputs=[
            helper.make_tensor_value_info("speech_probs", f32, [1]),
            helper.make_tensor_value_info("hn", f32, [1, 1, HIDDEN]),
            helper.make_tensor_value_info("cn", f32, [1, 1, HIDDEN]),
        ],
        initializer=init,
    )
    model = helper.make_model(graph, producer_name="orlavine convert_voice_model", opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    model.opset_import[0].version = OPSET
    return model


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    source = onnx.load(sys.argv[1])
    branch = sixteen_k_branch(source)
    check_layers(branch)
    model = build(collect_weights(branch))
    data = model.SerializeToString()
    with open(sys.argv[2], "wb") as out:
        out.write(data)
    print(f"wrote {sys.argv[2]}: {len(data)} bytes, {len(model.graph.node)} nodes")


if __name__ == "__main__":
    main()
