#!/usr/bin/python3
"""Builds the fixtures of the embedding tests into a folder of the build tree:

  tokenizer.json       a Unigram tokenizer in the layout of the real model's file, trained with
                       SentencePiece on our own multilingual text (spm.model is kept beside it)
  tokenizer_lines.txt  test lines, one per line
  tokenizer_lines.ids  the reference ids of each line: spm_encode's ids moved to the file's id
                       layout and wrapped in <s> ... </s>
  model.onnx           the stand-in model: same inputs and first output as the real one
  model_*.onnx         variants for the failure and edge paths
  golden.json          texts, their ids and the pooled, normalised vectors the engine must give

Run with Debian's python3 (python3-onnx, python3-numpy) and sentencepiece's command-line tools.
"""

import argparse
import base64
import json
import os
import random
import struct
import subprocess
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import embed_corpus  # noqa: E402

DIM = 384
MODEL_ROWS = 8192  # 8192 x 384 float32 = 12.6 MB, above the 10 MiB presence threshold
META = "\u2581"


# --- SentencePiece model file (protobuf) -------------------------------------------------------

def _varint(buf, pos):
    result, shift = 0, 0
    while True:
        b = buf[pos]
        pos += 1
        result |= (b & 0x7F) << shift
        if not b & 0x80:
            return result, pos
        shift += 7


def _fields(buf):
    """(field number, wire type, value) of each field of one protobuf message."""
    pos = 0
    while pos < len(buf):
        key, pos = _varint(buf, pos)
        num, wire = key >> 3, key & 7
        if wire == 0:
            val, pos = _varint(buf, pos)
        elif wire == 1:
            val, pos = buf[pos:pos + 8], pos + 8
        elif wire == 2:
            ln, pos = _varint(buf, pos)
            val, pos = buf[pos:pos + ln], pos + ln
        elif wire == 5:
            val, pos = buf[pos:pos + 4], pos + 4
        else:
            raise ValueError(f"unsupported wire type {wire}")
        yield num, wire, val


def read_spm_model(path):
    """Pieces [(piece, score, type)] and the precompiled charsmap of a .model file.
    ModelProto: 1 = repeated SentencePiece {1 piece, 2 score, 3 type}; 3 = NormalizerSpec
    {2 precompiled_charsmap}."""
    data = open(path, "rb").read()
    pieces, charsmap = [], b""
    for num, wire, val in _fields(data):
        if num == 1 and wire == 2:
            piece, score, typ = "", 0.0, 1
            for n, w, v in _fields(val):
                if n == 1:
                    piece = v.decode("utf-8")
                elif n == 2:
                    score = struct.unpack("<f", v)[0]
                elif n == 3:
                    typ = v
            pieces.append((piece, score, typ))
        elif num == 3 and wire == 2:
            for n, w, v in _fields(val):
                if n == 2:
                    charsmap = bytes(v)
    return pieces, charsmap


def spm_to_file_id(k):
    """SentencePiece ids (<unk> 0, <s> 1, </s> 2, pieces from 3) to the file's layout
    (<s> 0, <pad> 1, </s> 2, <unk> 3, pieces from 4)."""
    return {0: 3, 1: 0, 2: 2}.get(k, k + 1)


def build_tokenizer_json(pieces, charsmap):
    vocab = [["<s>", 0.0], ["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0]]
    vocab += [[p, float(s)] for p, s, _ in pieces[3:]]
    vocab.append(["<mask>", 0.0])
    mask_id = len(vocab) - 1

    def added(i, content, lstrip=False):
        return {"id": i, "content": content, "single_word": False, "lstrip": lstrip, "rstrip": False,
                "normalized": False, "special": True}

    special = {name: {"id": name, "ids": [i], "tokens": [name]} for name, i in (("<s>", 0), ("</s>", 2))}
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [added(0, "<s>"), added(1, "<pad>"), added(2, "</s>"), added(3, "<unk>"),
                         added(mask_id, "<mask>", lstrip=True)],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": base64.b64encode(charsmap).decode("ascii")},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "},
        ]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": META, "add_prefix_space": True},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "</s>", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "special_tokens": special,
        },
        "decoder": {"type": "Metaspace", "replacement": META, "add_prefix_space": True},
        "model": {"type": "Unigram", "unk_id": 3, "vocab": vocab, "byte_fallback": False},
    }


def spm_encode_ids(model, lines):
    """Reference ids per line, in the file's layout with <s> and </s> around them."""
    res = subprocess.run(["spm_encode", f"--model={model}", "--output_format=id"],
                         input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
    rows = res.stdout.split("\n")[: len(lines)]
    if len(rows) != len(lines):
        raise RuntimeError("spm_encode returned fewer lines than it was given")
    return [[0] + [spm_to_file_id(int(x)) for x in row.split()] + [2] for row in rows]


# --- the stand-in model -------------------------------------------------------------------------

def tensor(name, arr):
    return numpy_helper.from_array(arr, name)


def io(name, elem, dims):
    return helper.make_tensor_value_info(name, elem, dims)


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_operatorsetid("", 13)], producer_name="quorrelin-tools")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def token_graph(E, T, M, rows_mod, name, inputs=("input_ids", "attention_mask", "token_type_ids"), tail=None,
                out_dims=None):
    """out = E[ids mod V] + M[mask mod 2] (+ T[types mod 2]); `tail` appends nodes after it."""
    init = [tensor("E", E), tensor("M", M), tensor("two", np.array(2, dtype=np.int64))]
    nodes = []
    if rows_mod is not None:
        init.append(tensor("rows", np.array(rows_mod, dtype=np.int64)))
        nodes.append(helper.make_node("Mod", ["input_ids", "rows"], ["ids_m"]))
        ids = "ids_m"
    else:
        ids = "input_ids"
    nodes += [helper.make_node("Gather", ["E", ids], ["e"], axis=0),
              helper.make_node("Mod", ["attention_mask", "two"], ["mask_m"]),
              helper.make_node("Gather", ["M", "mask_m"], ["m"], axis=0)]
    last = "em"
    nodes.append(helper.make_node("Add", ["e", "m"], ["em"]))
    if "token_type_ids" in inputs:
        init.append(tensor("T", T))
        nodes += [helper.make_node("Mod", ["token_type_ids", "two"], ["type_m"]),
                  helper.make_node("Gather", ["T", "type_m"], ["t"], axis=0),
                  helper.make_node("Add", ["em", "t"], ["hidden"])]
        last = "hidden"
    out_name = "last_hidden_state"
    if tail:
        tail_nodes, tail_init, out_name = tail(last)
        nodes += tail_nodes
        init += tail_init
    else:
        nodes.append(helper.make_node("Identity", [last], [out_name]))
    ins = [io(n, TensorProto.INT64, ["batch_size", "sequence_length"]) for n in inputs]
    outs = [io(out_name, TensorProto.FLOAT, out_dims or ["batch_size", "sequence_length", DIM])]
    return helper.make_graph(nodes, name, ins, outs, init)


def pooled(E, T, M, ids, n_rows=None):
    """What the engine must return for one text: the mean of its real rows, L2-normalised."""
    ids = np.array(ids, dtype=np.int64)
    rows = E[ids % E.shape[0]].astype(np.float64) + T[0] + M[1]
    if n_rows is not None:
        rows = rows[:n_rows]
    v = rows.mean(axis=0)
    return (v / max(np.linalg.norm(v), 1e-8)).tolist()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--lines", type=int, default=6000)
    args = ap.parse_args()
    out = args.out
    os.makedirs(out, exist_ok=True)
    rng = random.Random(20240611)

    # Tokenizer
    corpus = os.path.join(out, "corpus.txt")
    with open(corpus, "w", encoding="utf-8") as f:
        f.write("\n".join(embed_corpus.training_lines(rng, 30000)) + "\n")
    subprocess.run(["spm_train", f"--input={corpus}", f"--model_prefix={out}/spm", "--model_type=unigram",
                    "--vocab_size=8000", "--hard_vocab_limit=false", "--normalization_rule_name=nmt_nfkc",
                    "--character_coverage=0.9995", "--num_threads=4", "--minloglevel=2"],
                   check=True, capture_output=True)
    pieces, charsmap = read_spm_model(f"{out}/spm.model")
    tok = build_tokenizer_json(pieces, charsmap)
    tok_path = os.path.join(out, "tokenizer.json")
    with open(tok_path, "w", encoding="utf-8") as f:
        json.dump(tok, f, ensure_ascii=False, indent=2)
    if os.path.getsize(tok_path) < 102400:
        raise RuntimeError("tokenizer.json is smaller than 102,400 bytes")
    vocab_size = len(tok["model"]["vocab"])

    lines = embed_corpus.test_lines(rng, args.lines)
    with open(os.path.join(out, "tokenizer_lines.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(out, "tokenizer_lines.ids"), "w") as f:
        for ids in spm_encode_ids(f"{out}/spm.model", lines):
            f.write(" ".join(map(str, ids)) + "\n")

    # Models
    nrng = np.random.default_rng(7)
    E = (nrng.standard_normal((MODEL_ROWS, DIM)) * 0.1).astype(np.float32)
    T = (nrng.standard_normal((2, DIM)) * 0.5).astype(np.float32)
    M = (nrng.standard_normal((2, DIM)) * 0.5).astype(np.float32)
    save(token_graph(E, T, M, MODEL_ROWS, "stand_in"), os.path.join(out, "model.onnx"))
    if os.path.getsize(os.path.join(out, "model.onnx")) < 10485760:
        raise RuntimeError("model.onnx is smaller than 10,485,760 bytes")

    small = E[:64]

    def sentence_tail(width):
        def tail(last):
            nodes = [helper.make_node("ReduceMean", [last], ["sent"], axes=[1], keepdims=0)]
            init = []
            if width == DIM:
                nodes.append(helper.make_node("Identity", ["sent"], ["sentence_embedding"]))
            else:
                init = [tensor("s0", np.array([0], dtype=np.int64)), tensor("s1", np.array([width], dtype=np.int64)),
                        tensor("ax", np.array([1], dtype=np.int64))]
                nodes.append(helper.make_node("Slice", ["sent", "s0", "s1", "ax"], ["sentence_embedding"]))
            return nodes, init, "sentence_embedding"
        return tail

    def short_tail(last):
        init = [tensor("flat", np.array([-1], dtype=np.int64)), tensor("z", np.array([0], dtype=np.int64)),
                tensor("minus1", np.array([-1], dtype=np.int64)), tensor("ax0", np.array([0], dtype=np.int64))]
        nodes = [helper.make_node("Reshape", [last, "flat"], ["flat_out"]),
                 helper.make_node("Slice", ["flat_out", "z", "minus1", "ax0"], ["last_hidden_state"])]
        return nodes, init, "last_hidden_state"

    save(token_graph(small, T, M, 64, "sentence", tail=sentence_tail(DIM), out_dims=["batch_size", DIM]),
         os.path.join(out, "model_sentence.onnx"))
    save(token_graph(small, T, M, 64, "narrow", tail=sentence_tail(DIM - 1), out_dims=["batch_size", DIM - 1]),
         os.path.join(out, "model_383.onnx"))
    save(token_graph(small, T, M, 64, "short", tail=short_tail, out_dims=["n"]),
         os.path.join(out, "model_short.onnx"))
    save(token_graph(small, T, M, 64, "two_inputs", inputs=("input_ids", "attention_mask")),
         os.path.join(out, "model_two_inputs.onnx"))
    # No Mod: every id of the vocabulary but the last (<mask>) has a row, so a text with <mask>
    # makes the run fail inside the runtime while every other text works.
    save(token_graph(E[: vocab_size - 1] if vocab_size - 1 <= MODEL_ROWS else
                     np.resize(E, (vocab_size - 1, DIM)), T, M, None, "fails_on_mask"),
         os.path.join(out, "model_fails.onnx"))
    with open(os.path.join(out, "model_fails.rows"), "w") as f:
        f.write(str(vocab_size - 1))

    # Golden vectors: ids from the reference encoder, vectors from the weights directly.
    queries = ["where is the quarterly report", "休暇の写真", "Rechnungen aus dem März", "세금 영수증"]
    passages = ["Le contrat doit être signé.", "短い",
                " ".join(["Los resultados de búsqueda se ordenan por relevancia y luego por nombre."] * 3),
                " ".join(embed_corpus.SENTENCES["en"] + embed_corpus.SENTENCES["de"])]  # > 512 tokens
    q_ids = spm_encode_ids(f"{out}/spm.model", ["query: " + q for q in queries])
    p_ids = spm_encode_ids(f"{out}/spm.model", ["passage: " + p for p in passages])
    if len(p_ids[-1]) <= 600:
        raise RuntimeError("the long golden passage is not longer than 600 tokens")
    golden = {
        "queries": [{"text": t, "ids": i, "vector": pooled(E, T, M, i)} for t, i in zip(queries, q_ids)],
        "passages": [{"text": t, "ids": i, "vector": pooled(E, T, M, i, 512)} for t, i in zip(passages, p_ids)],
        # Rows of the small variants (first 64 rows of E, ids mod 64) for the sentence-level checks.
        "sentence_queries": [{"text": t, "vector_unnormalised_mean": (
            (small[np.array(i) % 64].astype(np.float64) + T[0] + M[1]).mean(axis=0)).tolist()}
            for t, i in zip(queries, q_ids)],
    }
    with open(os.path.join(out, "golden.json"), "w", encoding="utf-8") as f:
        json.dump(golden, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
