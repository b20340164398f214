# ONNX Runtime is not packaged in Debian: its shared library comes from the npm package
# onnxruntime-node (installed by scripts/setup without running its scripts). The program loads it
# at run time, so the build only places a copy beside every executable folder and in the
# install tree; nothing links against it.
# The installed program's own folder, where the library is installed beside it.
set(QV_PRIVATE_DIR lib/quorrelin)
set(QV_ORT_LIBRARY
  "${PROJECT_SOURCE_DIR}/third_party/ort/node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1"
  CACHE FILEPATH "libonnxruntime.so.1 placed beside the program, tests and benchmarks")

option(QV_TSAN "Build with ThreadSanitizer (used for the tokenizer's thread test)" OFF)
if(QV_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

set(QV_ORT_DESTINATIONS
  "${PROJECT_BINARY_DIR}" "${PROJECT_BINARY_DIR}/tests" "${PROJECT_BINARY_DIR}/bench"
  "${PROJECT_BINARY_DIR}/src/shell")
if(EXISTS "${QV_ORT_LIBRARY}")
  set(qv_ort_outputs "")
  set(qv_ort_commands "")
  foreach(dest ${QV_ORT_DESTINATIONS})
    list(APPEND qv_ort_outputs "${dest}/libonnxruntime.so.1")
    list(APPEND qv_ort_commands
      COMMAND ${CMAKE_COMMAND} -E make_directory "${dest}"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "${QV_ORT_LIBRARY}" "${dest}/")
  endforeach()
  add_custom_command(OUTPUT ${qv_ort_outputs} ${qv_ort_commands}
    DEPENDS "${QV_ORT_LIBRARY}"
    COMMENT "Placing libonnxruntime.so.1 beside the executables")
  add_custom_target(qv_inference_library ALL DEPENDS ${qv_ort_outputs})
  install(FILES "${QV_ORT_LIBRARY}" DESTINATION ${QV_PRIVATE_DIR})
else()
  message(WARNING "libonnxruntime.so.1 not found at ${QV_ORT_LIBRARY}: run scripts/setup")
  add_custom_target(qv_inference_library)
endif()
