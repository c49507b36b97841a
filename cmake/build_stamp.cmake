# Writes OUT, the source that carries the revision a build was made from and when: run at
# every build, it rewrites the file only when the revision changed, so an unchanged tree
# recompiles and relinks nothing.
#   cmake -DSOURCE_DIR=<project> -DOUT=<file.cpp> -P build_stamp.cmake
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "unknown")
endif()
set(old "")
if(EXISTS "${OUT}")
  file(STRINGS "${OUT}" old REGEX "^// revision ")
endif()
if(NOT old STREQUAL "// revision ${commit}")
  string(TIMESTAMP built "%Y-%m-%dT%H:%M:%S.000000+00:00" UTC)
  file(WRITE "${OUT}" "// revision ${commit}\n"
    "// Written by cmake/build_stamp.cmake; do not edit.\n"
    "#include \"orvik_trader/paths.h\"\n"
    "namespace orvik {\n"
    "const char* const BUILD_STAMP_GIT_COMMIT = \"${commit}\";\n"
    "const char* const BUILD_STAMP_BUILT_AT = \"${built}\";\n"
    "}  // namespace orvik\n")
endif()
