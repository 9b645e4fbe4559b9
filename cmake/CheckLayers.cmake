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
set(allowed_src/run/config.cpp <nlohmann/)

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

if(violations)
  message(FATAL_ERROR "A layer includes a layer above it:\n${violations}")
endif()
message(STATUS "Every layer includes only what lies below it.")
