#!/usr/bin/python3
"""Generates the small stand-in ONNX models the tests and benchmarks run on.

Real model files are not available here. Each stand-in has exactly the input and output
names, element types and shapes its runner expects, and outputs that follow from its
inputs in a way the tests can predict. Every arithmetic step below is exact or a single
rounded float operation, so a test can recompute the expected outputs in 32-bit floats.

Files (all in OUTPUT_DIR):

  double.onnx                    x -> y = 2x (smoke test of the runtime itself)

  Matting (see matting_model):
  matting.onnx                   32-bit floats
  matting_fp16.onnx              16-bit floats ("downsample_ratio" stays 32-bit)
  matting_short_pha.onnx         "pha" is [1, 1, H-1, W]
  matting_double_pha.onnx        "pha" is [1, 2, H, W] (dims 2 and 3 right, value count 2HW)
  matting_pha_fp16.onnx          "src" 32-bit but "pha" 16-bit (wrong element type)
  matting_no_fgr.onnx            no "fgr" output
  matting_bad_fgr.onnx           "fgr" is [1, 2, H, W] (2HW values instead of 3HW)
  matting_no_r3o.onnx            no "r3o" output
  matting_slow.onnx              as matting.onnx, but a pass takes long (a chain of convolutions
                                 over the picture whose result is added as 0 to "pha")

  Unified (see unified_model), input 160x90:
  unified.onnx
  unified_free_dims.onnx         "image" is [1, 3, h, w] with free h, w
  unified_rank3.onnx             "image" is [3, 90, 160]
  unified_short.onnx             "alpha" holds H*W values (one plane) instead of 2*H*W
  unified_alpha_fp16.onnx        "alpha" is 16-bit (wrong element type)
  unified_no_alpha.onnx          the output is called "mask", not "alpha"

  Segmentation (see segmentation_model), input 256x256:
  segmentation.onnx
  segmentation_short.onnx        "Identity" is [1, 256, 256, 5] (fewer than 256*256*6 values)
  segmentation_identity_fp16.onnx  "Identity" is 16-bit (wrong element type)
  segmentation_no_identity.onnx  the output is called "scores", not "Identity"

  Objects (see objects_model), input 128x72:
  objects.onnx
  objects_free_dims.onnx         "image" is [1, 3, h, w] with free h, w (the runner falls back to 384x224)
  objects_long.onnx              "logits" holds H*W + 1 values
  objects_logits_fp16.onnx       "logits" is 16-bit (wrong element type)
  objects_no_logits.onnx         the output is called "scores", not "logits"
  objects_nan.onnx               "logits" is NaN wherever the green byte is below 117

  corrupt.onnx                   not a model at all (a load failure of the runtime)

Usage: gen_models.py OUTPUT_DIR
"""
import os
import sys

import onnx
from onnx import TensorProto, helper

OPSET = 17

F32 = TensorProto.FLOAT
F16 = TensorProto.FLOAT16
I64 = TensorProto.INT64


def save(model, out_dir, name):
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out_dir, name))


def opset_model(graph):
    # Constants a variant does not use would only make the runtime warn on every load.
    used = {name for node in graph.node for name in node.input}
    kept = [t for t in graph.initializer if t.name in used]
    del graph.initializer[:]
    graph.initializer.extend(kept)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    return model


def value(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


def scalar(name, elem, number):
    return helper.make_tensor(name, elem, [], [number])


def ints(name, numbers):
    return helper.make_tensor(name, I64, [len(numbers)], numbers)


def identity_model():
    """x -> y = x * 2: proves a session can be created and run."""
    x = value("x", F32, [1, 4])
    y = value("y", F32, [1, 4])
    two = scalar("two", F32, 2.0)
    node = helper.make_node("Mul", ["x", "two"], ["y"])
    return opset_model(helper.make_graph([node], "double", [x], [y], [two]))


# --------------------------------------------------------------------------------------
# Matting

SLOW_CHANNELS = 16
SLOW_ROUNDS = 16


def slow_zero(nodes, inits, picture, elem):
    """Appends nodes that work long on `picture` ([1, 3, H, W]) and answer a zero scalar.

    The picture is spread over SLOW_CHANNELS channels, which then go through SLOW_ROUNDS 3x3
    convolutions, each averaging over the values around a pixel (so they stay between the
    picture's smallest and largest); their mean times 0 is exactly 0 for every finite
    picture, and no optimiser can know it in advance. About 17 GFLOP on a 640x360 picture.
    """
    c = SLOW_CHANNELS
    inits.append(helper.make_tensor("spread", elem, [c, 3, 1, 1], [1.0 / 3.0] * (c * 3)))
    inits.append(helper.make_tensor("blur", elem, [c, c, 3, 3], [1.0 / (c * 9)] * (c * c * 9)))
    inits.append(scalar("nothing", elem, 0.0))
    nodes.append(helper.make_node("Conv", [picture, "spread"], ["slow_in"]))
    current = "slow_in"
    for i in range(SLOW_ROUNDS):
        nodes.append(helper.make_node("Conv", [current, "blur"], [f"slow{i}"], pads=[1, 1, 1, 1]))
        current = f"slow{i}"
    nodes.append(helper.make_node("ReduceMean", [current], ["slow_mean"], keepdims=0))
    nodes.append(helper.make_node("Mul", ["slow_mean", "nothing"], ["slow_zero"]))
    return "slow_zero"


def matting_model(elem=F32, variant=None):
    """Recurrent matting stand-in.

    Inputs: "src" [1, 3, H, W] (elem; H, W free), "r1i".."r4i" (elem, any rank-4 shape,
    all dimensions free), "downsample_ratio" [1] (always 32-bit float).

    With m_k = mean of all values of "rki" (k = 1..4) and ratio = "downsample_ratio"
    (cast to elem in the 16-bit model):

      pha = src[:, 0:1] * ratio + (m1 + m2 + m3 + m4)        shape [1, 1, H, W]
      fgr = src (a copy)                                       shape [1, 3, H, W]
      rko = m_k + 1/64, broadcast to shape [1, k, 2, 2]       (k = 1..4)

    So with zero states (the start of a stream) the alpha is R/255 * ratio: a frame whose
    red bytes are 255 shows the ratio itself (0.75 -> byte 191, 0.4 -> 102, 1.0 -> 255,
    0.2 -> 51). Every run with fed-back states adds 4/64 = 1/16 to the alpha: a frame with
    red bytes 0 gives alpha bytes 0, 16, 32, 48, 64, ... on the runs 1, 2, 3, 4, 5 of a
    stream (byte = trunc(min(n/16, 1) * 255 + 0.5)). The states change shape after the
    first run ([1,1,1,1] -> [1,k,2,2]), so a runner must copy the shapes it is given.
    "fgr" hands back the input planes, so the foreground bytes equal the frame's R, G, B
    (also in 16 bits: r/255 survives the round trip to within half a byte step).

    Variants break one thing each (see the module docstring).
    """
    h, w = "height", "width"
    src = value("src", elem, [1, 3, h, w])
    states_in = [value(f"r{k}i", elem, [f"r{k}_n", f"r{k}_c", f"r{k}_h", f"r{k}_w"]) for k in range(1, 5)]
    ratio_in = value("downsample_ratio", F32, [1])

    inits = [
        ints("c0", [0]), ints("c1", [1]), ints("c2", [2]), ints("c3", [3]), ints("axis1", [1]),
        ints("big", [2**62]), ints("axis2", [2]),
        scalar("step", elem, 1.0 / 64.0),
    ]
    nodes = [
        helper.make_node("Slice", ["src", "c0", "c1", "axis1"], ["red"]),
    ]
    if elem == F32:
        ratio = "downsample_ratio"
    else:
        nodes.append(helper.make_node("Cast", ["downsample_ratio"], ["ratio_h"], to=elem))
        ratio = "ratio_h"
    nodes.append(helper.make_node("Mul", ["red", ratio], ["scaled"]))

    means = []
    for k in range(1, 5):
        nodes.append(helper.make_node("ReduceMean", [f"r{k}i"], [f"m{k}"], keepdims=1))
        means.append(f"m{k}")
        inits.append(ints(f"shape{k}", [1, k, 2, 2]))
        nodes.append(helper.make_node("Add", [f"m{k}", "step"], [f"n{k}"]))
        nodes.append(helper.make_node("Expand", [f"n{k}", f"shape{k}"], [f"r{k}o"]))
    nodes.append(helper.make_node("Add", [means[0], means[1]], ["s12"]))
    nodes.append(helper.make_node("Add", ["s12", means[2]], ["s123"]))
    nodes.append(helper.make_node("Add", ["s123", means[3]], ["sum"]))
    if variant == "slow":
        nodes.append(helper.make_node("Add", ["scaled", "sum"], ["alpha_fast"]))
        nodes.append(helper.make_node("Add", ["alpha_fast", slow_zero(nodes, inits, "src", elem)], ["alpha"]))
    else:
        nodes.append(helper.make_node("Add", ["scaled", "sum"], ["alpha"]))

    pha_elem = elem
    pha_shape = [1, 1, h, w]
    if variant == "short_pha":
        nodes.append(helper.make_node("Slice", ["alpha", "c1", "big", "axis2"], ["pha"]))
        pha_shape = [1, 1, "height_minus_1", w]
    elif variant == "double_pha":
        nodes.append(helper.make_node("Concat", ["alpha", "alpha"], ["pha"], axis=1))
        pha_shape = [1, 2, h, w]
    elif variant == "pha_fp16":
        nodes.append(helper.make_node("Cast", ["alpha"], ["pha"], to=F16))
        pha_elem = F16
    else:
        nodes.append(helper.make_node("Identity", ["alpha"], ["pha"]))

    fgr_shape = [1, 3, h, w]
    if variant == "bad_fgr":
        nodes.append(helper.make_node("Slice", ["src", "c0", "c2", "axis1"], ["fgr"]))
        fgr_shape = [1, 2, h, w]
    else:
        nodes.append(helper.make_node("Identity", ["src"], ["fgr"]))

    outputs = [value("pha", pha_elem, pha_shape)]
    if variant != "no_fgr":
        outputs.append(value("fgr", elem, fgr_shape))
    for k in range(1, 5):
        if variant == "no_r3o" and k == 3:
            continue
        outputs.append(value(f"r{k}o", elem, [1, k, 2, 2]))

    graph = helper.make_graph(nodes, "matting", [src, *states_in, ratio_in], outputs, inits)
    return opset_model(graph)


# --------------------------------------------------------------------------------------
# Unified

UNIFIED_H, UNIFIED_W = 90, 160


def unified_model(variant=None):
    """Unified (two-channel matte) stand-in, input 160x90.

    Inputs: "image" [1, 3, 90, 160] f32 (the normalised planes R, G, B), "prev"
    [1, 1, 90, 160] f32. Output "alpha" [1, 2, 90, 160] f32:

      plane 0 (person)              = 8 * image[R] + prev
      plane 1 (person with objects) = 8 * image[G] + prev

    image[R] = (r/255 - 0.485)/0.229, so a red byte of 255 gives a logit of about 18
    (probability ~1), 0 about -16.9 (probability ~0). Multiplying by 8 and adding the zero
    "prev" are exact, so the logits equal 8 * the runner's own input values.
    """
    h, w = UNIFIED_H, UNIFIED_W
    image_shape = [1, 3, h, w]
    if variant == "free_dims":
        image_shape = [1, 3, "h", "w"]
    elif variant == "rank3":
        image_shape = [3, h, w]
    image = value("image", F32, image_shape)
    prev = value("prev", F32, [1, 1, h, w] if variant != "free_dims" else [1, 1, "h", "w"])

    axis = 0 if variant == "rank3" else 1
    inits = [ints("c0", [0]), ints("c1", [1]), ints("c2", [2]), ints("axis", [axis]),
             scalar("gain", F32, 8.0)]
    nodes = [
        helper.make_node("Slice", ["image", "c0", "c1", "axis"], ["red"]),
        helper.make_node("Slice", ["image", "c1", "c2", "axis"], ["green"]),
        helper.make_node("Mul", ["red", "gain"], ["red8"]),
        helper.make_node("Mul", ["green", "gain"], ["green8"]),
    ]
    if variant == "rank3":
        inits.append(ints("unsq", [0]))
        nodes += [helper.make_node("Unsqueeze", ["red8", "unsq"], ["red8n"]),
                  helper.make_node("Unsqueeze", ["green8", "unsq"], ["green8n"])]
        red8, green8 = "red8n", "green8n"
    else:
        red8, green8 = "red8", "green8"
    nodes += [helper.make_node("Add", [red8, "prev"], ["person"]),
              helper.make_node("Add", [green8, "prev"], ["objects"])]

    out_name = "mask" if variant == "no_alpha" else "alpha"
    out_shape = [1, 2, h, w] if variant != "free_dims" else [1, 2, "h", "w"]
    out_elem = F32
    if variant == "short":
        nodes.append(helper.make_node("Identity", ["person"], [out_name]))
        out_shape = [1, 1, h, w]
    elif variant == "alpha_fp16":
        nodes += [helper.make_node("Concat", ["person", "objects"], ["both"], axis=1),
                  helper.make_node("Cast", ["both"], [out_name], to=F16)]
        out_elem = F16
    else:
        nodes.append(helper.make_node("Concat", ["person", "objects"], [out_name], axis=1))

    graph = helper.make_graph(nodes, "unified", [image, prev], [value(out_name, out_elem, out_shape)], inits)
    return opset_model(graph)


# --------------------------------------------------------------------------------------
# Segmentation

# Class scores l0..l5 = [R, G, B] x SEGMENTATION_WEIGHTS + SEGMENTATION_BIAS per pixel.
SEGMENTATION_WEIGHTS = [
    # l0   l1    l2    l3    l4    l5
    [0.0, 0.0, 16.0, 0.0, 0.0, 0.0],   # R
    [0.0, 16.0, 0.0, 0.0, 0.0, 0.0],   # G
    [0.0, 0.0, 0.0, 0.0, 0.0, 16.0],   # B
]
SEGMENTATION_BIAS = [0.0, -8.0, -8.0, -16.0, -16.0, -8.0]


def segmentation_model(variant=None):
    """Six-class segmentation stand-in, input 256x256.

    Input "input_29" [1, 256, 256, 3] f32 (R, G, B in 0..1 per pixel). Output "Identity"
    [1, 256, 256, 6] f32, for each pixel (r, g, b = its three input values):

      l0 = 0            (background)
      l1 = 16g - 8      (head)
      l2 = 16r - 8      (body)
      l3 = -16          (head, never wins)
      l4 = -16
      l5 = 16b - 8

    Each score is one exact product plus one rounded addition, the same as 16*v - 8 in
    32-bit floats. So red drives the person score (r = 1 -> l2 = 8 -> person byte
    trunc(255/(1+e^-8)) = 254), green drives both person and head, blue only the person,
    and a black pixel is background (person 255/(1+e^8) -> byte 0).
    """
    inp = value("input_29", F32, [1, 256, 256, 3])
    weights = helper.make_tensor("weights", F32, [3, 6], [v for row in SEGMENTATION_WEIGHTS for v in row])
    bias = helper.make_tensor("bias", F32, [6], SEGMENTATION_BIAS)
    inits = [weights, bias, ints("c0", [0]), ints("c5", [5]), ints("axis3", [3])]
    nodes = [helper.make_node("MatMul", ["input_29", "weights"], ["product"]),
             helper.make_node("Add", ["product", "bias"], ["class_scores"])]
    out_name = "scores" if variant == "no_identity" else "Identity"
    out_shape = [1, 256, 256, 6]
    out_elem = F32
    if variant == "short":
        nodes.append(helper.make_node("Slice", ["class_scores", "c0", "c5", "axis3"], [out_name]))
        out_shape = [1, 256, 256, 5]
    elif variant == "identity_fp16":
        nodes.append(helper.make_node("Cast", ["class_scores"], [out_name], to=F16))
        out_elem = F16
    else:
        nodes.append(helper.make_node("Identity", ["class_scores"], [out_name]))
    graph = helper.make_graph(nodes, "segmentation", [inp], [value(out_name, out_elem, out_shape)], inits)
    return opset_model(graph)


# --------------------------------------------------------------------------------------
# Objects

OBJECTS_H, OBJECTS_W = 72, 128


def objects_model(variant=None):
    """Held-objects stand-in, input 128x72 (the free-dims variant runs at whatever it gets).

    Input "image" [1, 3, 72, 128] f32 (normalised planes R, G, B). Output "logits"
    [1, 1, 72, 128] f32:

      logits = 16 * image[R]

    (exact: a power-of-two product). A red byte of 255 gives 16 * 2.2489 ~ 36 (probability
    1.0 in 32-bit floats), a red byte of 0 gives ~ -33.9 (probability ~2e-15, byte 0).

    The "nan" variant adds sqrt(image[G]): NaN where the green byte is below the ImageNet
    mean (116.28, so bytes up to 116), a small positive number elsewhere.
    """
    h, w = (OBJECTS_H, OBJECTS_W) if variant != "free_dims" else ("h", "w")
    image = value("image", F32, [1, 3, h, w])
    inits = [ints("c0", [0]), ints("c1", [1]), ints("axis1", [1]), scalar("gain", F32, 16.0)]
    nodes = [helper.make_node("Slice", ["image", "c0", "c1", "axis1"], ["red"]),
             helper.make_node("Mul", ["red", "gain"], ["logit"])]
    out_name = "scores" if variant == "no_logits" else "logits"
    out_shape = [1, 1, h, w]
    out_elem = F32
    if variant == "nan":
        inits.append(ints("c2", [2]))
        nodes += [helper.make_node("Slice", ["image", "c1", "c2", "axis1"], ["green"]),
                  helper.make_node("Sqrt", ["green"], ["root"]),
                  helper.make_node("Add", ["logit", "root"], [out_name])]
    elif variant == "long":
        inits += [ints("flat", [-1]), helper.make_tensor("extra", F32, [1], [0.0])]
        nodes += [helper.make_node("Reshape", ["logit", "flat"], ["flat_logit"]),
                  helper.make_node("Concat", ["flat_logit", "extra"], [out_name], axis=0)]
        out_shape = [OBJECTS_H * OBJECTS_W + 1]
    elif variant == "logits_fp16":
        nodes.append(helper.make_node("Cast", ["logit"], [out_name], to=F16))
        out_elem = F16
    else:
        nodes.append(helper.make_node("Identity", ["logit"], [out_name]))
    graph = helper.make_graph(nodes, "objects", [image], [value(out_name, out_elem, out_shape)], inits)
    return opset_model(graph)


MODELS = {
    "double.onnx": identity_model,
    "matting.onnx": lambda: matting_model(F32),
    "matting_fp16.onnx": lambda: matting_model(F16),
    "matting_short_pha.onnx": lambda: matting_model(F32, "short_pha"),
    "matting_double_pha.onnx": lambda: matting_model(F32, "double_pha"),
    "matting_pha_fp16.onnx": lambda: matting_model(F32, "pha_fp16"),
    "matting_no_fgr.onnx": lambda: matting_model(F32, "no_fgr"),
    "matting_bad_fgr.onnx": lambda: matting_model(F32, "bad_fgr"),
    "matting_no_r3o.onnx": lambda: matting_model(F32, "no_r3o"),
    "matting_slow.onnx": lambda: matting_model(F32, "slow"),
    "unified.onnx": unified_model,
    "unified_free_dims.onnx": lambda: unified_model("free_dims"),
    "unified_rank3.onnx": lambda: unified_model("rank3"),
    "unified_short.onnx": lambda: unified_model("short"),
    "unified_alpha_fp16.onnx": lambda: unified_model("alpha_fp16"),
    "unified_no_alpha.onnx": lambda: unified_model("no_alpha"),
    "segmentation.onnx": segmentation_model,
    "segmentation_short.onnx": lambda: segmentation_model("short"),
    "segmentation_identity_fp16.onnx": lambda: segmentation_model("identity_fp16"),
    "segmentation_no_identity.onnx": lambda: segmentation_model("no_identity"),
    "objects.onnx": objects_model,
    "objects_free_dims.onnx": lambda: objects_model("free_dims"),
    "objects_long.onnx": lambda: objects_model("long"),
    "objects_logits_fp16.onnx": lambda: objects_model("logits_fp16"),
    "objects_no_logits.onnx": lambda: objects_model("no_logits"),
    "objects_nan.onnx": lambda: objects_model("nan"),
}

# Not a model: the protobuf parser of the runtime rejects it.
CORRUPT_BYTES = b"\x08\x08\x12\x07corrupt\xff\xff\xff\xff\x0fthis is not an onnx model"


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for name, build in MODELS.items():
        save(build(), out_dir, name)
    with open(os.path.join(out_dir, "corrupt.onnx"), "wb") as f:
        f.write(CORRUPT_BYTES)


if __name__ == "__main__":
    main()
