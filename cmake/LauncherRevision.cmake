# The launcher revision names the exact launcher build a game build expects. When the
# build setting leaves it empty, derive it from the contents of the launcher's sources so
# that any change to them yields a new revision and identical sources the same one.
if(TARNWICK_LAUNCHER_REVISION STREQUAL "")
  file(GLOB_RECURSE _revision_sources LIST_DIRECTORIES false RELATIVE "${PROJECT_SOURCE_DIR}"
       "${PROJECT_SOURCE_DIR}/app/*" "${PROJECT_SOURCE_DIR}/platform/*" "${PROJECT_SOURCE_DIR}/records/*"
       "${PROJECT_SOURCE_DIR}/tree/*" "${PROJECT_SOURCE_DIR}/net/*" "${PROJECT_SOURCE_DIR}/update/*"
       "${PROJECT_SOURCE_DIR}/selfupdate/*" "${PROJECT_SOURCE_DIR}/launch/*" "${PROJECT_SOURCE_DIR}/cmake/*")
  list(SORT _revision_sources)
  set(_revision_input "${PROJECT_VERSION}")
  foreach(_f IN LISTS _revision_sources)
    file(SHA256 "${PROJECT_SOURCE_DIR}/${_f}" _h)
    string(APPEND _revision_input ";${_f}=${_h}")
  endforeach()
  string(SHA256 TARNWICK_EFFECTIVE_REVISION "${_revision_input}")
else()
  string(REGEX MATCH "^[0-9a-f]+$" _ok "${TARNWICK_LAUNCHER_REVISION}")
  string(LENGTH "${TARNWICK_LAUNCHER_REVISION}" _len)
  if(NOT _ok OR NOT _len EQUAL 64)
    message(FATAL_ERROR "TARNWICK_LAUNCHER_REVISION must be 64 lower-case hex digits")
  endif()
  set(TARNWICK_EFFECTIVE_REVISION "${TARNWICK_LAUNCHER_REVISION}")
endif()
message(STATUS "Launcher revision: ${TARNWICK_EFFECTIVE_REVISION}")
