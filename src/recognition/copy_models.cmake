# Copies the committed models into each folder of DESTS (only when changed).
foreach(d ${DESTS})
  file(MAKE_DIRECTORY ${d})
  foreach(m ${MODELS})
    if(EXISTS ${MODEL_DIR}/${m})
      file(COPY_FILE ${MODEL_DIR}/${m} ${d}/${m} ONLY_IF_DIFFERENT)
    endif()
  endforeach()
endforeach()
