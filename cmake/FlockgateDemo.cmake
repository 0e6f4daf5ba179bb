# `cmake --build build --target demo`: one episode of three participants.
add_custom_target(demo
  COMMAND sh ${PROJECT_SOURCE_DIR}/tools/demo.sh $<TARGET_FILE:flockgate>
  DEPENDS flockgate
  USES_TERMINAL
  COMMENT "Running a demonstration episode of three participants")
