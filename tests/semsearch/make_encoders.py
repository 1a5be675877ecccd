"""Writes a small search model whose space has a known answer into the folder named on the
command line: a picture encoder and a phrase encoder under CLIP's names, with the operator
kinds of the quantised (int8) CLIP graphs, and a `tokenizer.json` they agree with.

The space is colour. The picture encoder undoes CLIP's normalisation, sums each 32 x 32
patch per channel (DynamicQuantizeLinear, ConvInteger), averages the patches (the picture's
mean colour) and lays the three numbers along three orthogonal directions of a 512-number
space (DynamicQuantizeLinear, MatMulInteger). The phrase encoder looks each token up in a
table in which colour words carry their colour and every other token nothing (Gather),
normalises each row (LayerNormalization), masks the padding, sums the phrase and lays it
along the same three directions. So a picture and a phrase score the cosine of the picture's
mean colour and the phrase's colour: "red" against a red picture 1, against a blue one 0.

  vision.onnx    pixel_values (float 1x3x224x224) -> image_embeds (float 1x512)
  text.onnx      input_ids, attention_mask (int64 1x77) -> text_embeds (float 1x512)
  tokenizer.json byte characters, their "</w>" forms, merges that make each colour word one
                 token, and the two markers

Beside them, in variants/, models that the encoders must refuse or treat specially:
  vision_both_inputs.onnx   inputs "input" then "pixel_values", outputs "pooled" then "image_embeds"
  vision_other_output.onnx  output "features" only
  text_no_mask.onnx         input_ids only
  text_wide.onnx            768 numbers instead of 512
  text_other_input.onnx     "tokens" instead of "input_ids"
  scenes/tokenizer.json, scenes/text.onnx
                            the phrase side of a model in which three scene words carry a colour
                            too ("dog" red, "snow" blue, "beach" magenta), for the tagger's
                            built-in phrases
"""
import json
import os
import sys

import numpy as np
from onnx import TensorProto, checker, helper, numpy_helper, save

SIDE = 224
CONTEXT = 77
DIM = 512
MEAN = np.array([0.48145466, 0.4578275, 0.40821073], dtype=np.float32)
STD = np.array([0.26862954, 0.26130258, 0.27577711], dtype=np.float32)

# Each colour word and its colour; the phrase table gives every other token nothing.
COLOURS = {
    "red": (1.0, 0.0, 0.0),
    "green": (0.0, 1.0, 0.0),
    "blue": (0.0, 0.0, 1.0),
    "yellow": (1.0, 1.0, 0.0),
    "orange": (1.0, 0.5, 0.0),
    "purple": (0.5, 0.0, 0.5),
}
# The scenes variant's words beside the colours: "a photo of a dog." scores a red picture.
SCENES = {
    "dog": (1.0, 0.0, 0.0),
    "snow": (0.0, 0.0, 1.0),
    "beach": (1.0, 0.0, 1.0),
}


def byte_characters():
    printable = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    table, spare = {}, 256
    for b in range(256):
        if b in printable:
            table[b] = chr(b)
        else:
            table[b] = chr(spare)
            spare += 1
    return [table[b] for b in range(256)]


def bpe(word, ranks):
    symbols = [c for c in word]
    symbols[-1] += "</w>"
    while len(symbols) > 1:
        best = None
        for i in range(len(symbols) - 1):
            r = ranks.get((symbols[i], symbols[i + 1]))
            if r is not None and (best is None or r < best[0]):
                best = (r, i)
        if best is None:
            break
        i = best[1]
        symbols[i:i + 2] = [symbols[i] + symbols[i + 1]]
    return symbols


def tokenizer(words=COLOURS):
    chars = byte_characters()
    vocab = {}
    for c in chars:
        vocab[c] = len(vocab)
    for c in chars:
        vocab[c + "</w>"] = len(vocab)
    # Each word's merges join its letters from the left. Longer words' merges come first, so
    # that no rule of a shorter word splits a longer one ("r e" of red inside green); the check
    # below proves every colour word comes out as one token.
    merges = []
    for word in sorted(words, key=lambda w: (-len(w), w)):
        left = word[0]
        for k in range(1, len(word)):
            right = word[k] + ("</w>" if k == len(word) - 1 else "")
            if (left, right) not in merges:
                merges.append((left, right))
            left = left + right
            vocab.setdefault(left, len(vocab))
    ranks = {pair: i for i, pair in enumerate(merges)}
    for word in words:
        assert bpe(word, ranks) == [word + "</w>"], (word, bpe(word, ranks))
    vocab["<|startoftext|>"] = len(vocab)
    vocab["<|endoftext|>"] = len(vocab)
    doc = {
        "version": "1.0",
        "added_tokens": [],
        "model": {"type": "BPE", "vocab": vocab, "merges": [f"{a} {b}" for a, b in merges]},
    }
    return doc, vocab


def directions(width):
    """Three orthogonal rows of +-1 (of a Sylvester-Hadamard matrix), as uint8 around 128."""
    size = 1
    while size < width:
        size *= 2
    h = np.array([[1]], dtype=np.int64)
    while h.shape[0] < size:
        h = np.block([[h, h], [h, -h]])
    rows = h[1:4, :width]
    return (128 + 100 * rows).astype(np.uint8)


def vision_model(inputs=("pixel_values",), outputs=("image_embeds",)):
    kernel = np.zeros((3, 3, 32, 32), dtype=np.uint8)
    for c in range(3):
        kernel[c, c] = 1
    feed = "pixel_values" if "pixel_values" in inputs else inputs[-1]
    nodes = [
        helper.make_node("Mul", [feed, "std"], ["scaled"]),
        helper.make_node("Add", ["scaled", "mean"], ["rgb"]),
        helper.make_node("DynamicQuantizeLinear", ["rgb"], ["q", "q_scale", "q_zero"]),
        helper.make_node("ConvInteger", ["q", "kernel", "q_zero"], ["patch_sums"], strides=[32, 32]),
        helper.make_node("Cast", ["patch_sums"], ["patch_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["patch_f", "q_scale"], ["patches"]),
        helper.make_node("ReduceMean", ["patches"], ["colour"], axes=[2, 3], keepdims=0),
        helper.make_node("DynamicQuantizeLinear", ["colour"], ["cq", "cq_scale", "cq_zero"]),
        helper.make_node("MatMulInteger", ["cq", "spread", "cq_zero", "spread_zero"], ["acc"]),
        helper.make_node("Cast", ["acc"], ["acc_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["acc_f", "cq_scale"], [outputs[-1]]),
    ]
    for extra in outputs[:-1]:
        nodes.append(helper.make_node("Identity", ["colour"], [extra]))
    inits = [
        numpy_helper.from_array(STD.reshape(1, 3, 1, 1), "std"),
        numpy_helper.from_array(MEAN.reshape(1, 3, 1, 1), "mean"),
        numpy_helper.from_array(kernel, "kernel"),
        numpy_helper.from_array(directions(DIM), "spread"),
        numpy_helper.from_array(np.array(128, dtype=np.uint8), "spread_zero"),
    ]
    graph_inputs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 3, SIDE, SIDE]) for n in inputs]
    graph_outputs = [helper.make_tensor_value_info(outputs[-1], TensorProto.FLOAT, [1, DIM])]
    graph_outputs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 3]) for n in outputs[:-1]] + graph_outputs
    graph = helper.make_graph(nodes, "vision", graph_inputs, graph_outputs, inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def text_model(vocab, mask=True, width=DIM, input_name="input_ids", words=COLOURS):
    table = np.zeros((len(vocab), 4), dtype=np.float32)
    for word, (r, g, b) in words.items():
        # The fourth number makes each row's mean zero, so normalising a row only scales it.
        table[vocab[word + "</w>"]] = (r, g, b, -(r + g + b))
    spread = np.full((4, width), 128, dtype=np.uint8)
    spread[:3] = directions(width)
    nodes = [
        helper.make_node("Gather", ["table", input_name], ["rows"], axis=0),
        helper.make_node("LayerNormalization", ["rows", "ln_scale", "ln_bias"], ["normed"], axis=-1, epsilon=1e-5),
    ]
    summed_from = "normed"
    if mask:
        nodes += [
            helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
            helper.make_node("Unsqueeze", ["mask_f", "mask_axes"], ["mask_3d"]),
            helper.make_node("Mul", ["normed", "mask_3d"], ["masked"]),
        ]
        summed_from = "masked"
    nodes += [
        helper.make_node("ReduceSum", [summed_from, "sum_axes"], ["phrase"], keepdims=0),
        helper.make_node("DynamicQuantizeLinear", ["phrase"], ["pq", "pq_scale", "pq_zero"]),
        helper.make_node("MatMulInteger", ["pq", "spread", "pq_zero", "spread_zero"], ["acc"]),
        helper.make_node("Cast", ["acc"], ["acc_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["acc_f", "pq_scale"], ["text_embeds"]),
    ]
    inits = [
        numpy_helper.from_array(table, "table"),
        numpy_helper.from_array(np.ones(4, dtype=np.float32), "ln_scale"),
        numpy_helper.from_array(np.zeros(4, dtype=np.float32), "ln_bias"),
        numpy_helper.from_array(np.array([2], dtype=np.int64), "mask_axes"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "sum_axes"),
        numpy_helper.from_array(spread, "spread"),
        numpy_helper.from_array(np.array(128, dtype=np.uint8), "spread_zero"),
    ]
    graph_inputs = [helper.make_tensor_value_info(input_name, TensorProto.INT64, [1, CONTEXT])]
    if mask:
        graph_inputs.append(helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, CONTEXT]))
    graph = helper.make_graph(nodes, "text", graph_inputs,
                              [helper.make_tensor_value_info("text_embeds", TensorProto.FLOAT, [1, width])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def write(model, path):
    checker.check_model(model)
    save(model, path)


def main():
    folder = sys.argv[1]
    variants = os.path.join(folder, "variants")
    os.makedirs(variants, exist_ok=True)
    doc, vocab = tokenizer()
    with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False)
    write(vision_model(), os.path.join(folder, "vision.onnx"))
    write(text_model(vocab), os.path.join(folder, "text.onnx"))
    write(vision_model(inputs=("input", "pixel_values"), outputs=("pooled", "image_embeds")),
          os.path.join(variants, "vision_both_inputs.onnx"))
    write(vision_model(outputs=("features",)), os.path.join(variants, "vision_other_output.onnx"))
    write(text_model(vocab, mask=False), os.path.join(variants, "text_no_mask.onnx"))
    write(text_model(vocab, width=768), os.path.join(variants, "text_wide.onnx"))
    write(text_model(vocab, input_name="tokens"), os.path.join(variants, "text_other_input.onnx"))
    scenes = os.path.join(variants, "scenes")
    os.makedirs(scenes, exist_ok=True)
    words = {**COLOURS, **SCENES}
    doc, vocab = tokenizer(words)
    with open(os.path.join(scenes, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False)
    write(text_model(vocab, words=words), os.path.join(scenes, "text.onnx"))


if __name__ == "__main__":
    main()
