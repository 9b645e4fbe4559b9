# The libraries under the run, found once here so that every folder below shares the same
# imported targets.
if(MINGW)
  # The MinGW build links everything statically: each program is one file with nothing beside it.
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(ZLIB_USE_STATIC_LIBS TRUE)
endif()

find_package(LibArchive REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(nlohmann_json REQUIRED)

if(MINGW)
  # a static libarchive declares nothing for import and brings its decompressors along
  find_package(ZLIB REQUIRED)
  find_package(BZip2 REQUIRED)
  find_package(LibLZMA REQUIRED)
  set_property(TARGET LibArchive::LibArchive APPEND PROPERTY
    INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC)
  set_property(TARGET LibArchive::LibArchive APPEND PROPERTY
    INTERFACE_LINK_LIBRARIES BZip2::BZip2 LibLZMA::LibLZMA ZLIB::ZLIB)
  set_property(TARGET LibLZMA::LibLZMA APPEND PROPERTY
    INTERFACE_COMPILE_DEFINITIONS LZMA_API_STATIC)
endif()
