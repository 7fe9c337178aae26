# One prepare step: empties the model tree, runs trelvox-prepare with the model base
# <TREE>.mdl, then writes the manifest of the files the log names, only when its text
# changes. A failed run removes the manifest and fails.
#   cmake -DTOOL=... -DSOURCE=... -DCONFIG=... -DTREE=... -DLOG=... -DMANIFEST=...
#         [-DOPTIONS=-binary,1,...] -P TrelvoxPrepareStep.cmake
cmake_minimum_required(VERSION 3.25)

foreach(key TOOL SOURCE CONFIG TREE LOG MANIFEST)
  if(NOT DEFINED ${key} OR "${${key}}" STREQUAL "")
    message(FATAL_ERROR "TrelvoxPrepareStep: -D${key}=... is required")
  endif()
endforeach()
string(REPLACE "," ";" options "${OPTIONS}")
set(master "${TREE}.mdl")
get_filename_component(manifest_dir "${MANIFEST}" DIRECTORY)

# a run that fails must leave neither a manifest nor the master file of an earlier run
function(fail reason)
  file(REMOVE "${MANIFEST}" "${master}")
  message(FATAL_ERROR "${SOURCE}: ${reason}")
endfunction()

# 1. run the tool on an empty tree: files of models the source no longer has go away
file(REMOVE_RECURSE "${TREE}")
file(REMOVE "${master}")
execute_process(COMMAND "${TOOL}" "${SOURCE}" "${LOG}" "${master}" "${CONFIG}" ${options}
  RESULT_VARIABLE rc)
if(NOT rc STREQUAL "0")
  fail("trelvox-prepare ended with exit code ${rc}")
endif()

# 2. the files written, from the log: each model's variant files, then its model file.
# A ';' would split CMake lists, so it stands as byte 1 (which the log escapes) meanwhile.
file(READ "${LOG}" log)
string(ASCII 1 semi)
string(REPLACE ";" "${semi}" log "${log}")
string(REGEX MATCHALL "\n *(name: \"([^\"\\\\]|\\\\.)*\"|variant_idx: [0-9]+)" items "${log}")
set(text "")
set(model "")
set(variants "")
macro(add_model)
  if(NOT model STREQUAL "")
    foreach(i IN LISTS variants)
      string(CONCAT path "${TREE}/${model}" "$" "${i}.mdl")
      add_file("${path}")
    endforeach()
    add_file("${TREE}/${model}.mdl")
  endif()
endmacro()
function(add_file path)
  string(REPLACE "${semi}" ";" path "${path}")
  if(NOT EXISTS "${path}")
    fail("the log names '${path}', which was not written")
  endif()
  file(SHA256 "${path}" sha)
  file(RELATIVE_PATH rel "${manifest_dir}" "${path}")
  set(text "${text}${sha}  ${rel}\n" PARENT_SCOPE)
endfunction()
foreach(item IN LISTS items)
  string(STRIP "${item}" item)
  if(item MATCHES "^variant_idx: ([0-9]+)$")
    list(APPEND variants ${CMAKE_MATCH_1})
    continue()
  endif()
  add_model()
  string(REGEX REPLACE "^name: \"(.*)\"$" "\\1" name "${item}")
  # names that reach the log hold no '\\' or control characters: only '"' is escaped
  string(REPLACE "\\\"" "\"" name "${name}")
  if(name MATCHES "\\\\")
    fail("the log names a model with an escape sequence that the manifest does not take: ${name}")
  endif()
  set(model "${name}")
  set(variants "")
endforeach()
add_model()

# 3. rewrite the manifest only when it changes, so that Ninja's restat spares its consumers
set(old "")
if(EXISTS "${MANIFEST}")
  file(READ "${MANIFEST}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${MANIFEST}.tmp" "${text}")
  file(RENAME "${MANIFEST}.tmp" "${MANIFEST}")
endif()
