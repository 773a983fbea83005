# Writes the table of expected SHA-256 digests of the models in MODEL_DIR (a model that is not
# there gets no entry and is refused when it appears).
set(_rows "")
foreach(m ${MODELS})
  if(EXISTS ${MODEL_DIR}/${m})
    file(SHA256 ${MODEL_DIR}/${m} _h)
    string(APPEND _rows "      {\"${m}\", \"${_h}\"},\n")
  endif()
endforeach()
file(WRITE ${OUT}.tmp "// Generated from resources/onnx at build time; do not edit.\n#include \"recognition/model_runtime.h\"\n\nnamespace zentho::recognition {\n\nconst ModelDigests& bundled_model_digests() {\n  static const ModelDigests table{\n${_rows}  };\n  return table;\n}\n\n}  // namespace zentho::recognition\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
