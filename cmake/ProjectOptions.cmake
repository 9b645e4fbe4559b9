# One interface target carries the language level, warnings and strictness for every target.
add_library(patch_project_options INTERFACE)
target_compile_features(patch_project_options INTERFACE cxx_std_20)
set(CMAKE_CXX_EXTENSIONS OFF)

if(MSVC)
  target_compile_options(patch_project_options INTERFACE /W4 /utf-8 /permissive- $<$<CONFIG:Debug>:/WX>)
  target_compile_definitions(patch_project_options INTERFACE NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
else()
  target_compile_options(patch_project_options INTERFACE -Wall -Wextra -Wpedantic $<$<CONFIG:Debug>:-Werror>)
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
