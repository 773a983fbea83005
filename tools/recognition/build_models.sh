#!/bin/sh
# Rebuilds the three recognition models from nothing, with fixed seeds:
# generate the training pictures, train, export to resources/onnx, check the operators,
# write the golden data and the pipeline pictures. Several hours of CPU; never run in CI.
#   tools/recognition/build_models.sh [CACHE_DIR]
# Environment: SHARDS (per generator, default 150), STEPS_POSE, STEPS_LAYOUT, STEPS_DET, THREADS.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cache=${1:-${ZENTHO_RECOGNITION_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zentho-recognition}/rebuild}
py=/usr/bin/python3
shards=${SHARDS:-150}
threads=${THREADS:-2}
cd "$here"
mkdir -p "$cache/logs"
for seed in 1 2 3 4; do
  OMP_NUM_THREADS=1 $py -m xqrec.datagen --out "$cache/data" --seed $seed --shards "$shards" \
    --keep pose:100000,layout:100000,det:100000 > "$cache/logs/gen$seed.log" 2>&1 &
done
wait
OMP_NUM_THREADS=$threads $py -m xqrec.train pose --fresh --steps "${STEPS_POSE:-12000}" --threads "$threads" --data "$cache/data" --ckpt "$cache/ckpt" > "$cache/logs/pose.log" 2>&1 &
OMP_NUM_THREADS=$threads $py -m xqrec.train layout --fresh --steps "${STEPS_LAYOUT:-12000}" --threads "$threads" --data "$cache/data" --ckpt "$cache/ckpt" > "$cache/logs/layout.log" 2>&1 &
OMP_NUM_THREADS=$threads $py -m xqrec.train det --fresh --steps "${STEPS_DET:-12000}" --threads "$threads" --data "$cache/data" --ckpt "$cache/ckpt" > "$cache/logs/det.log" 2>&1 &
wait
$py -m xqrec.export --ckpt "$cache/ckpt" --save-weights
$py -m xqrec.opcheck ../../resources/onnx/pose.onnx ../../resources/onnx/layout_recognition.onnx ../../resources/onnx/yolov11.onnx
$py -m xqrec.fixtures
