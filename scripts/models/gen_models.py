#!/usr/bin/python3
"""Generates the small stand-in ONNX models the tests and benchmarks run on.

Real model files are not available here. Each stand-in has exactly the input and output
names, element types and shapes its runner expects, and outputs that follow from its
inputs in a way the tests can predict.

Usage: gen_models.py OUTPUT_DIR
"""
import os
import sys

import onnx
from onnx import TensorProto, helper

OPSET = 17


def save(model, out_dir, name):
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out_dir, name))


def opset_model(graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    return model


def identity_model():
    """x -> y = x * 2: proves a session can be created and run."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])
    two = helper.make_tensor("two", TensorProto.FLOAT, [], [2.0])
    node = helper.make_node("Mul", ["x", "two"], ["y"])
    return opset_model(helper.make_graph([node], "double", [x], [y], [two]))


MODELS = {
    "double.onnx": identity_model,
}


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for name, build in MODELS.items():
        save(build(), out_dir, name)


if __name__ == "__main__":
    main()
