"""Writes the small ONNX models the runtime tests run, into the folder named on the command
line. They use the operator kinds of the real int8 search and enhancement graphs, on values
chosen so that the quantisation is exact and the answers are known.

  text.onnx    input_ids and attention_mask (int64, 1x4) -> Gather -> LayerNormalization
               -> DynamicQuantizeLinear -> MatMulInteger -> text_embeds (float, 1x4x2),
               and ids (int64, a copy of input_ids)
  vision.onnx  pixel_values (float, 1x1x3x3) -> DynamicQuantizeLinear -> ConvInteger with
               a 2x2 kernel of ones -> image_embeds (float, 1x1x2x2)
"""
import sys

import numpy as np
from onnx import TensorProto, checker, helper, numpy_helper, save


def text_model():
    table = np.array([[1, -1, 1, -1], [2, 0, 2, 0], [0, 3, 0, -3], [1, 1, 1, 1], [4, 0, 0, 0],
                      [0, 0, 0, 5]], dtype=np.float32)
    weight = np.array([[1, 0], [0, 1], [1, 0], [0, 1]], dtype=np.uint8)
    nodes = [
        helper.make_node("Gather", ["table", "input_ids"], ["rows"], axis=0),
        helper.make_node("LayerNormalization", ["rows", "ln_scale", "ln_bias"], ["normed"], axis=-1,
                         epsilon=1e-5),
        helper.make_node("DynamicQuantizeLinear", ["normed"], ["q", "q_scale", "q_zero"]),
        helper.make_node("MatMulInteger", ["q", "weight", "q_zero"], ["acc"]),
        helper.make_node("Cast", ["acc"], ["acc_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["acc_f", "q_scale"], ["scaled"]),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_f", "mask_axes"], ["mask_3d"]),
        helper.make_node("Mul", ["scaled", "mask_3d"], ["text_embeds"]),
        helper.make_node("Identity", ["input_ids"], ["ids"]),
    ]
    inits = [
        numpy_helper.from_array(table, "table"),
        numpy_helper.from_array(np.ones(4, dtype=np.float32), "ln_scale"),
        numpy_helper.from_array(np.zeros(4, dtype=np.float32), "ln_bias"),
        numpy_helper.from_array(weight, "weight"),
        numpy_helper.from_array(np.array([2], dtype=np.int64), "mask_axes"),
    ]
    graph = helper.make_graph(
        nodes, "text", [
            helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, 4]),
            helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, 4]),
        ], [
            helper.make_tensor_value_info("text_embeds", TensorProto.FLOAT, [1, 4, 2]),
            helper.make_tensor_value_info("ids", TensorProto.INT64, [1, 4]),
        ], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def vision_model():
    nodes = [
        helper.make_node("DynamicQuantizeLinear", ["pixel_values"], ["q", "q_scale", "q_zero"]),
        helper.make_node("ConvInteger", ["q", "kernel", "q_zero"], ["acc"]),
        helper.make_node("Cast", ["acc"], ["acc_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["acc_f", "q_scale"], ["image_embeds"]),
    ]
    inits = [numpy_helper.from_array(np.ones((1, 1, 2, 2), dtype=np.uint8), "kernel")]
    graph = helper.make_graph(
        nodes, "vision", [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 1, 3, 3])],
        [helper.make_tensor_value_info("image_embeds", TensorProto.FLOAT, [1, 1, 2, 2])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def main():
    folder = sys.argv[1]
    for name, model in (("text.onnx", text_model()), ("vision.onnx", vision_model())):
        checker.check_model(model)
        save(model, f"{folder}/{name}")


if __name__ == "__main__":
    main()
