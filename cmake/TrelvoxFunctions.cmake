# Build steps over the Trelvox tools.
#
#   trelvox_import(<name> SCENE <file> [OUTPUT <path>] [ARGS <option>...])
#     Imports a scene file into the source model <path> (default: <name>.src in the
#     current binary folder), with trelvox-import's options in ARGS. Sets <name>_SOURCE.
#
#   trelvox_prepare(<name> SOURCE <file> CONFIG <file> [BINARY] [OPTIMIZE] [QUIET] [THREADS <n>])
#     Prepares a source model into the model tree <name>/ of the current binary folder
#     (model base <name>.mdl, log <name>.log). The runtime files are named after the models
#     inside the source, so the step's declared output is the manifest <name>.manifest: one
#     line "<sha256>  <path>" per file written, paths relative to the binary folder. The
#     manifest is rewritten only when its text changes, so consumers that depend on it do not
#     run again when the files came out the same. A failed run (exit 1 or 2) fails the step
#     and leaves no manifest. Adds the target <name> and sets <name>_MANIFEST,
#     <name>_MODEL_DIR, <name>_LOG and <name>_MASTER.
#     The engine runs many steps at once, so a step runs the tool on one thread (-threads 1)
#     unless THREADS gives more; such a step goes into a Ninja job pool that lets only as
#     many of them run at once as the machine's cores allow.

set_property(GLOBAL PROPERTY TRELVOX_PREPARE_STEP_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TrelvoxPrepareStep.cmake)

function(trelvox_import name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SCENE;OUTPUT" "ARGS")
  if(NOT arg_SCENE)
    message(FATAL_ERROR "trelvox_import(${name}): SCENE is required")
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "trelvox_import(${name}): unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET Trelvox::trelvox-import)
    message(FATAL_ERROR "trelvox_import(${name}): Trelvox::trelvox-import was not built (it needs libassimp-dev)")
  endif()
  get_filename_component(scene "${arg_SCENE}" ABSOLUTE)
  if(arg_OUTPUT)
    get_filename_component(out "${arg_OUTPUT}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
  else()
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.src)
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND Trelvox::trelvox-import ${scene} ${out} ${arg_ARGS}
    DEPENDS ${scene} $<TARGET_FILE:Trelvox::trelvox-import>
    COMMENT "Importing ${name}" VERBATIM)
  set(${name}_SOURCE ${out} PARENT_SCOPE)
endfunction()

function(trelvox_prepare name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "BINARY;OPTIMIZE;QUIET" "SOURCE;CONFIG;THREADS" "")
  foreach(key SOURCE CONFIG)
    if(NOT arg_${key})
      message(FATAL_ERROR "trelvox_prepare(${name}): ${key} is required")
    endif()
  endforeach()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "trelvox_prepare(${name}): unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  get_property(script GLOBAL PROPERTY TRELVOX_PREPARE_STEP_SCRIPT)
  get_filename_component(src "${arg_SOURCE}" ABSOLUTE)
  get_filename_component(cfg "${arg_CONFIG}" ABSOLUTE)
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  set(options)
  if(arg_BINARY)
    list(APPEND options -binary 1)
  endif()
  if(arg_OPTIMIZE)
    list(APPEND options -optimize 1)
  endif()
  if(arg_QUIET)
    list(APPEND options -quiet 1)
  endif()
  set(threads 1)
  if(DEFINED arg_THREADS)
    if(NOT arg_THREADS MATCHES "^[1-9][0-9]*$")
      message(FATAL_ERROR "trelvox_prepare(${name}): THREADS takes a whole number above 0, not '${arg_THREADS}'")
    endif()
    set(threads ${arg_THREADS})
  endif()
  list(APPEND options -threads ${threads})
  string(REPLACE ";" "," options "${options}")
  set(pool_args)
  if(threads GREATER 1)
    set(pool trelvox_prepare_threads_${threads})
    get_property(pools GLOBAL PROPERTY JOB_POOLS)
    if(NOT pools MATCHES "(^|;)${pool}=")
      cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
      math(EXPR slots "${cores} / ${threads}")
      if(slots LESS 1)
        set(slots 1)
      endif()
      set_property(GLOBAL APPEND PROPERTY JOB_POOLS ${pool}=${slots})
    endif()
    set(pool_args JOB_POOL ${pool})
  endif()

  # BYPRODUCTS make Ninja restat the step: an unchanged manifest stops its consumers
  add_custom_command(OUTPUT ${dir}/${name}.manifest
    BYPRODUCTS ${dir}/${name}.log ${dir}/${name}.mdl
    COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:Trelvox::trelvox-prepare>
            -DSOURCE=${src} -DCONFIG=${cfg} -DTREE=${dir}/${name} -DLOG=${dir}/${name}.log
            -DMANIFEST=${dir}/${name}.manifest -DOPTIONS=${options} -P ${script}
    DEPENDS ${src} ${cfg} $<TARGET_FILE:Trelvox::trelvox-prepare> ${script}
    ${pool_args}
    COMMENT "Preparing ${name}" VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${dir}/${name}.manifest)
  set_property(DIRECTORY APPEND PROPERTY ADDITIONAL_CLEAN_FILES ${dir}/${name})

  set(${name}_MANIFEST ${dir}/${name}.manifest PARENT_SCOPE)
  set(${name}_MODEL_DIR ${dir}/${name} PARENT_SCOPE)
  set(${name}_LOG ${dir}/${name}.log PARENT_SCOPE)
  set(${name}_MASTER ${dir}/${name}.mdl PARENT_SCOPE)
endfunction()
