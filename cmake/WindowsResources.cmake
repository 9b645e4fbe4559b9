# patch_app_windows_resources(TARGET): a Windows program's icon, version information and
# manifest (UTF-8 code page, per-monitor DPI awareness, common controls, no request for
# administrator rights), from packaging/windows/TARGET.rc.
function(patch_app_windows_resources target)
  set(windows_dir ${PROJECT_SOURCE_DIR}/packaging/windows)
  set(resource_script ${windows_dir}/${target}.rc)
  target_sources(${target} PRIVATE ${resource_script})
  set_source_files_properties(${resource_script} PROPERTIES
    COMPILE_DEFINITIONS "PATCH_APP_VERSION_MAJOR=${PROJECT_VERSION_MAJOR};PATCH_APP_VERSION_MINOR=${PROJECT_VERSION_MINOR};PATCH_APP_VERSION_PATCH=${PROJECT_VERSION_PATCH}"
    INCLUDE_DIRECTORIES ${windows_dir}
    OBJECT_DEPENDS "${windows_dir}/program.rc;${windows_dir}/patch_app.manifest;${windows_dir}/patch_app.ico")
  if(MSVC)
    # the resource script holds the manifest; a second one from the linker would clash with it
    target_link_options(${target} PRIVATE /MANIFEST:NO)
  endif()
endfunction()
