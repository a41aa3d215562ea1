# Writes OUTPUT, a C++ source that holds the dashboard's files as string constants, one per
# file given in INPUTS (a ;-list of name=path pairs): `std::string_view kDashboard<Name>`.
# Run with cmake -P at build time; the build reruns it when one of the files changes.
set(text "// Generated from src/web/dashboard by embed.cmake; do not edit.\n")
string(APPEND text "#include \"web/dashboard_assets.h\"\n\nnamespace trevolo {\n\n")
foreach(pair ${INPUTS})
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 name)
  list(GET parts 1 path)
  file(READ "${path}" content)
  # A raw string cannot hold its own end marker: refuse such a file instead of cutting it.
  string(FIND "${content}" ")trevolo_asset\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${path} holds the raw string end marker")
  endif()
  string(APPEND text "const std::string_view kDashboard${name} = R\"trevolo_asset(${content})trevolo_asset\";\n\n")
endforeach()
string(APPEND text "}  // namespace trevolo\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
