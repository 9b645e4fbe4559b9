# One interface target carries the language level, warnings and strictness for every target.
add_library(patch_project_options INTERFACE)
target_compile_features(patch_project_options INTERFACE cxx_std_20)
set(CMAKE_CXX_EXTENSIONS OFF)

# The warnings are for C++ only: the Windows resource compiler takes none of them.
if(MSVC)
  set(cxx_options /W4 /utf-8 /permissive- $<$<CONFIG:Debug>:/WX>)
  target_compile_options(patch_project_options INTERFACE "$<$<COMPILE_LANGUAGE:CXX>:${cxx_options}>")
  target_compile_definitions(patch_project_options INTERFACE NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
else()
  set(cxx_options -Wall -Wextra -Wpedantic $<$<CONFIG:Debug>:-Werror>)
  target_compile_options(patch_project_options INTERFACE "$<$<COMPILE_LANGUAGE:CXX>:${cxx_options}>")
  if(WIN32)
    target_compile_definitions(patch_project_options INTERFACE NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
  endif()
endif()
target_compile_definitions(patch_project_options INTERFACE _FILE_OFFSET_BITS=64)

if(PATCH_APP_SANITIZE)
  target_compile_options(patch_project_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(patch_project_options INTERFACE -fsanitize=address,undefined)
endif()

# Release archives: the same commit gives the same bytes wherever and whenever it is built, so
# no build folder in a file name the compiler keeps and no link time in a Windows program.
option(PATCH_APP_REPRODUCIBLE "Leave build paths and link times out of the programs" OFF)
if(PATCH_APP_REPRODUCIBLE AND NOT MSVC)
  # the build folder last: it may lie inside the sources, and the last matching map wins
  set(prefix_maps -ffile-prefix-map=${PROJECT_SOURCE_DIR}/= -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)
  target_compile_options(patch_project_options INTERFACE "$<$<COMPILE_LANGUAGE:CXX>:${prefix_maps}>")
  if(MINGW)
    target_link_options(patch_project_options INTERFACE -Wl,--no-insert-timestamp)
  endif()
endif()
