#!/usr/bin/python3
"""Writes a random-weight llama model as GGUF with llama.cpp's own Python writer (gguf-py).

For the tests and benchmarks that run the real llama.cpp programs: the weights are noise, so the
text is gibberish, but every token is computed as for a real model and at temperature 0 the output
is deterministic. The vocabulary (32,000 SentencePiece tokens) is copied from the source tree's
vocab-only test file models/ggml-vocab-llama-spm.gguf.

  scripts/llama-model.py SRC OUT [--size tiny|1g] [--seed N]

SRC is the llama.cpp source tree (scripts/llama-cpp-build puts it under its prefix, in src/); its
gguf-py is used, so the file matches the programs built from the same tree. Sizes:
  tiny  2 layers, embedding 64, F32: 17 MB, loads in milliseconds (the tests)
  1g    7 layers, embedding 2048, F16: about 1 GB, so that loading shows (the benchmark)
Needs numpy (Debian: python3-numpy).
"""
import argparse
import os
import sys

import numpy as np

SIZES = {
    # layers, embedding, heads, feed-forward, tensor type
    "tiny": (2, 64, 4, 128, np.float32),
    "1g": (7, 2048, 16, 5632, np.float16),
}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("src", help="the llama.cpp source tree")
    ap.add_argument("out", help="the .gguf file to write")
    ap.add_argument("--size", choices=sorted(SIZES), default="tiny")
    ap.add_argument("--seed", type=int, default=42)
    a = ap.parse_args()

    sys.path.insert(0, os.path.join(a.src, "gguf-py"))
    import gguf  # noqa: E402  (from the source tree named on the command line)

    layers, embd, heads, ff, dtype = SIZES[a.size]
    vocab = gguf.GGUFReader(os.path.join(a.src, "models", "ggml-vocab-llama-spm.gguf"))

    def field(name):
        f = vocab.fields[name]
        return [f.parts[i] for i in f.data]

    tokens = [bytes(p) for p in field("tokenizer.ggml.tokens")]
    scores = [float(p[0]) for p in field("tokenizer.ggml.scores")]
    types = [int(p[0]) for p in field("tokenizer.ggml.token_type")]
    n_vocab = len(tokens)

    w = gguf.GGUFWriter(a.out, "llama")
    w.add_name(f"hv-agent random {a.size}")
    w.add_context_length(4096)
    w.add_embedding_length(embd)
    w.add_block_count(layers)
    w.add_feed_forward_length(ff)
    w.add_head_count(heads)
    w.add_head_count_kv(heads)
    w.add_rope_dimension_count(embd // heads)
    w.add_layer_norm_rms_eps(1e-5)
    w.add_file_type(gguf.LlamaFileType.MOSTLY_F16 if dtype == np.float16 else gguf.LlamaFileType.ALL_F32)
    w.add_tokenizer_model("llama")
    w.add_token_list(tokens)
    w.add_token_scores(scores)
    w.add_token_types(types)
    w.add_bos_token_id(1)
    w.add_eos_token_id(2)
    w.add_unk_token_id(0)
    w.add_add_bos_token(True)
    w.add_chat_template(
        "{% for m in messages %}<|im_start|>{{ m['role'] }}\n{{ m['content'] }}<|im_end|>\n{% endfor %}"
        "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}"
    )

    rng = np.random.default_rng(a.seed)

    def weight(*shape):  # numpy's shape is ggml's dimensions reversed
        return (rng.standard_normal(shape, dtype=np.float32) * 0.02).astype(dtype)

    def norm():
        return np.ones(embd, dtype=np.float32)

    w.add_tensor("token_embd.weight", weight(n_vocab, embd))
    for i in range(layers):
        w.add_tensor(f"blk.{i}.attn_norm.weight", norm())
        for t in ("attn_q", "attn_k", "attn_v", "attn_output"):
            w.add_tensor(f"blk.{i}.{t}.weight", weight(embd, embd))
        w.add_tensor(f"blk.{i}.ffn_norm.weight", norm())
        w.add_tensor(f"blk.{i}.ffn_gate.weight", weight(ff, embd))
        w.add_tensor(f"blk.{i}.ffn_up.weight", weight(ff, embd))
        w.add_tensor(f"blk.{i}.ffn_down.weight", weight(embd, ff))
    w.add_tensor("output_norm.weight", norm())
    w.add_tensor("output.weight", weight(n_vocab, embd))

    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    print(f"{a.out}: {os.path.getsize(a.out)} bytes, {a.size}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
