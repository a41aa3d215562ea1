# Writes OUTPUT: the definition of BuildVersion(), the project's version followed by
# "+" and `git describe --always --dirty` of SOURCE_DIR when that is a git checkout. Run at
# every build; the file is rewritten only when the text changes, so nothing is rebuilt then.
#   cmake -DSOURCE_DIR=... -DPROJECT_VERSION=... -DOUTPUT=... -P build_version.cmake
set(version "${PROJECT_VERSION}")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" describe --always --dirty
    OUTPUT_VARIABLE description
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE described)
  if(described EQUAL 0 AND NOT description STREQUAL "")
    string(REGEX REPLACE "[^A-Za-z0-9._+-]" "_" description "${description}")
    set(version "${version}+${description}")
  endif()
endif()
set(text "// Generated at build time by cmake/build_version.cmake; not committed.
#include \"util/version.h\"

namespace trevolo {

std::string_view BuildVersion() { return \"${version}\"; }

}  // namespace trevolo
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
