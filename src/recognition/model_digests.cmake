# Writes the table of accepted SHA-256 digests of the models: those in MODEL_DIR (a model that
# is not there gets no entry and is refused when it appears) and, when TEST_DIR is given, the
# models of the same names there.
set(_rows "")
foreach(m ${MODELS})
  set(_hashes "")
  foreach(d ${MODEL_DIR} ${TEST_DIR})
    if(EXISTS ${d}/${m})
      file(SHA256 ${d}/${m} _h)
      string(APPEND _hashes "\"${_h}\", ")
    endif()
  endforeach()
  if(_hashes)
    string(APPEND _rows "      {\"${m}\", {${_hashes}}},\n")
  endif()
endforeach()
file(WRITE ${OUT}.tmp "// Generated from resources/onnx at build time; do not edit.\n#include \"recognition/model_runtime.h\"\n\nnamespace zentho::recognition {\n\nconst ModelDigests& bundled_model_digests() {\n  static const ModelDigests table{\n${_rows}  };\n  return table;\n}\n\n}  // namespace zentho::recognition\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
