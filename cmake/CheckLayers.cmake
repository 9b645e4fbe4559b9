# Fails when a source file includes a header of a layer above its own: the sample data depends on
# no layer; the engine knows nothing of the run, the window, the terminal, Qt, JSON or ZIP; the
# run and the terminal nothing of the window or Qt. The JSON library stays inside the
# configuration reader. Every layer builds against the one include root, so the compiler cannot
# tell.
#
#   cmake -DSOURCE_DIR=<folder holding src/> -P CheckLayers.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "CheckLayers.cmake needs -DSOURCE_DIR=...")
endif()

# what each layer's files must not include, as the text after "#include "; the sample data
# stands below them all
set(layers src/sample_data src/engine src/run src/terminal src/ui)
set(forbidden_src/sample_data [["engine/]] [["run/]] [["ui/]] [["terminal/]] <Q <nlohmann/ <archive
  <openssl/)
set(forbidden_src/engine [["run/]] [["ui/]] [["terminal/]] <Q <nlohmann/ <archive <openssl/)
set(forbidden_src/run [["ui/]] [["terminal/]] <Q <nlohmann/)
set(forbidden_src/terminal [["ui/]] <Q <nlohmann/)
set(forbidden_src/ui <nlohmann/)
# what a single file may include all the same
set(allowed_src/run/config/config.cpp <nlohmann/)

set(violations "")
foreach(layer ${layers})
  set(forbidden ${forbidden_${layer}})
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${layer}/*.cpp" "${SOURCE_DIR}/${layer}/*.hpp")
  foreach(source ${sources})
    file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*" "" included "${line}")
      foreach(prefix IN LISTS forbidden)
        string(FIND "${included}" "${prefix}" at)
        list(FIND allowed_${shown} "${prefix}" allowed_at)
        if(at EQUAL 0 AND allowed_at EQUAL -1)
          string(APPEND violations "  ${shown}: #include ${included}\n")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

# Inside the run, each stage has a folder, in the run's order; a stage includes only earlier
# stages, messages/ and the contracts at the run's root, never the procedure (apply_patch), so
# that the procedure reads top to bottom and a stage can be understood without what follows it.
set(stages config digests patch output messages)
file(GLOB_RECURSE run_sources "${SOURCE_DIR}/src/run/*.cpp" "${SOURCE_DIR}/src/run/*.hpp")
foreach(source ${run_sources})
  file(RELATIVE_PATH inside "${SOURCE_DIR}/src/run" "${source}")
  file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
  string(FIND "${inside}" "/" slash)
  if(slash EQUAL -1)
    set(own_stage "")
  else()
    string(SUBSTRING "${inside}" 0 ${slash} own_stage)
  endif()
  list(FIND stages "${own_stage}" own_index)
  file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"run/")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"run/([^\"]*)\".*" "\\1" included "${line}")
    string(FIND "${included}" "/" included_slash)
    if(included_slash EQUAL -1)
      # a contract, or the procedure, which only the procedure's own source includes
      if(included STREQUAL "apply_patch.hpp" AND NOT inside STREQUAL "apply_patch.cpp")
        string(APPEND violations "  ${shown}: #include \"run/${included}\" (the procedure)\n")
      endif()
    elseif(NOT own_stage STREQUAL "")
      string(SUBSTRING "${included}" 0 ${included_slash} included_stage)
      list(FIND stages "${included_stage}" included_index)
      if(included_index EQUAL -1 OR (included_index GREATER own_index AND
                                      NOT included_stage STREQUAL "messages"))
        string(APPEND violations "  ${shown}: #include \"run/${included}\" (a later stage)\n")
      endif()
    endif()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "A layer includes a layer above it:\n${violations}")
endif()
message(STATUS "Every layer includes only what lies below it.")
