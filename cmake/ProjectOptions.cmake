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
