#!/usr/bin/python3
"""Builds a stand-in embedding model of real cost for the benchmarks (never committed, never used
by the tests): the shape of the multilingual small encoder the program downloads — 12 layers,
width 384, 12 heads, feed-forward 1,536, post-norm, GELU — with random weights and the same
inputs (input_ids, attention_mask, token_type_ids) and first output (last_hidden_state
[batch, sequence, 384]). Only the vocabulary is cut to the rows of the test tokenizer, so the
file stays near 100 MB while each passage costs what the real model's encoder costs.

The graph is written in plain operators (MatMul, Softmax, Erf, ReduceMean) in the layout the
usual exporters produce, so the runtime's graph optimiser fuses it the way it fuses the real one.

Run with Debian's python3 (python3-onnx, python3-numpy):
  make_bench_model.py --tokenizer build/fixtures/embed/tokenizer.json --out DIR
"""

import argparse
import json
import math
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

WIDTH = 384
LAYERS = 12
HEADS = 12
FFN = 1536
POSITIONS = 514
EPS = 1e-12


class Graph:
    def __init__(self, rng):
        self.rng = rng
        self.nodes = []
        self.init = []
        self.n = 0

    def name(self, base):
        self.n += 1
        return f"{base}_{self.n}"

    def const(self, base, arr):
        name = self.name(base)
        self.init.append(numpy_helper.from_array(arr, name))
        return name

    def weight(self, base, shape, std=0.02):
        return self.const(base, (self.rng.standard_normal(shape) * std).astype(np.float32))

    def op(self, kind, inputs, **attrs):
        out = self.name(kind.lower())
        self.nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out

    def linear(self, x, n_in, n_out):
        y = self.op("MatMul", [x, self.weight("w", (n_in, n_out))])
        return self.op("Add", [y, self.const("b", np.zeros(n_out, dtype=np.float32))])

    def layer_norm(self, x):
        mean = self.op("ReduceMean", [x], axes=[-1])
        d = self.op("Sub", [x, mean])
        var = self.op("ReduceMean", [self.op("Mul", [d, d])], axes=[-1])
        std = self.op("Sqrt", [self.op("Add", [var, self.const("eps", np.array(EPS, dtype=np.float32))])])
        y = self.op("Div", [d, std])
        y = self.op("Mul", [y, self.const("gamma", np.ones(WIDTH, dtype=np.float32))])
        return self.op("Add", [y, self.const("beta", np.zeros(WIDTH, dtype=np.float32))])

    def gelu(self, x):
        e = self.op("Erf", [self.op("Div", [x, self.const("sqrt2", np.array(math.sqrt(2), dtype=np.float32))])])
        one = self.op("Add", [e, self.const("one", np.array(1, dtype=np.float32))])
        return self.op("Mul", [self.op("Mul", [x, one]), self.const("half", np.array(0.5, dtype=np.float32))])


def build(vocab_rows, seed):
    g = Graph(np.random.default_rng(seed))
    head = WIDTH // HEADS
    split_heads = g.const("heads", np.array([0, 0, HEADS, head], dtype=np.int64))
    merge_heads = g.const("merge", np.array([0, 0, WIDTH], dtype=np.int64))

    # Embeddings: word + position + type, then a norm.
    words = g.op("Gather", [g.weight("word_emb", (vocab_rows, WIDTH)), "input_ids"], axis=0)
    seq_len = g.op("Gather", [g.op("Shape", ["input_ids"]), g.const("one_i", np.array(1, dtype=np.int64))], axis=0)
    positions = g.op("Range", [g.const("zero_i", np.array(0, dtype=np.int64)), seq_len,
                               g.const("step", np.array(1, dtype=np.int64))])
    pos = g.op("Gather", [g.weight("pos_emb", (POSITIONS, WIDTH)), positions], axis=0)
    types = g.op("Gather", [g.weight("type_emb", (2, WIDTH)), "token_type_ids"], axis=0)
    x = g.layer_norm(g.op("Add", [g.op("Add", [words, pos]), types]))

    # Attention bias from the mask: 0 where attended, a large negative number elsewhere.
    mask = g.op("Cast", [g.op("Unsqueeze", ["attention_mask", g.const("axes", np.array([1, 2], dtype=np.int64))])],
                to=TensorProto.FLOAT)
    bias = g.op("Mul", [g.op("Sub", [g.const("one_f", np.array(1, dtype=np.float32)), mask]),
                        g.const("neg", np.array(-10000.0, dtype=np.float32))])
    scale = g.const("scale", np.array(1 / math.sqrt(head), dtype=np.float32))

    for _ in range(LAYERS):
        q = g.op("Transpose", [g.op("Reshape", [g.linear(x, WIDTH, WIDTH), split_heads])], perm=[0, 2, 1, 3])
        k = g.op("Transpose", [g.op("Reshape", [g.linear(x, WIDTH, WIDTH), split_heads])], perm=[0, 2, 3, 1])
        v = g.op("Transpose", [g.op("Reshape", [g.linear(x, WIDTH, WIDTH), split_heads])], perm=[0, 2, 1, 3])
        scores = g.op("Add", [g.op("Mul", [g.op("MatMul", [q, k]), scale]), bias])
        ctx = g.op("MatMul", [g.op("Softmax", [scores], axis=-1), v])
        ctx = g.op("Reshape", [g.op("Transpose", [ctx], perm=[0, 2, 1, 3]), merge_heads])
        x = g.layer_norm(g.op("Add", [x, g.linear(ctx, WIDTH, WIDTH)]))
        h = g.linear(g.gelu(g.linear(x, WIDTH, FFN)), FFN, WIDTH)
        x = g.layer_norm(g.op("Add", [x, h]))

    g.nodes.append(helper.make_node("Identity", [x], ["last_hidden_state"]))
    ins = [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch_size", "sequence_length"])
           for n in ("input_ids", "attention_mask", "token_type_ids")]
    outs = [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT,
                                          ["batch_size", "sequence_length", WIDTH])]
    graph = helper.make_graph(g.nodes, "real_cost_stand_in", ins, outs, g.init)
    model = helper.make_model(graph, opset_imports=[helper.make_operatorsetid("", 13)],
                              producer_name="quorrelin-tools")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tokenizer", required=True, help="tokenizer.json whose ids the model must take")
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=11)
    args = ap.parse_args()
    with open(args.tokenizer, encoding="utf-8") as f:
        vocab_rows = len(json.load(f)["model"]["vocab"])
    os.makedirs(args.out, exist_ok=True)
    tmp = os.path.join(args.out, "model.onnx.part")
    onnx.save(build(vocab_rows, args.seed), tmp)
    os.replace(tmp, os.path.join(args.out, "model.onnx"))


if __name__ == "__main__":
    main()
