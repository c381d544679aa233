# Configures the project in a scratch folder with a model folder that does not exist, and checks
# that the configure succeeds and warns about both kinds of model data.
if(NOT SCRATCH MATCHES "/without-models$")
  message(FATAL_ERROR "unexpected scratch folder \"${SCRATCH}\"")
endif()
file(REMOVE_RECURSE "${SCRATCH}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${SCRATCH}" -G "${GENERATOR}" "-DOMBRIX_MODEL_DIR=${SCRATCH}/no-models"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE "${SCRATCH}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure without the models failed (${rc}):\n${err}")
endif()
string(REGEX REPLACE "[ \n]+" " " flat "${err}")
foreach(expected
    "DeepFilterNet model files not found"
    "this build has no noise-suppression models, so FAST and BEST pass audio through"
    "RNNoise weights not found")
  string(FIND "${flat}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "configure did not warn \"${expected}\":\n${err}")
  endif()
endforeach()
