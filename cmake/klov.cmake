# Shared compile settings and the helpers that declare one library per module.

set(KLOV_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports overlapping copies inside std::string concatenation at -O3 that cannot
  # happen (GCC bug 105329); the warning finds nothing real in this code base.
  list(APPEND KLOV_WARNINGS -Wno-restrict)
endif()
if(KLOV_WERROR)
  list(APPEND KLOV_WARNINGS -Werror)
endif()

if(KLOV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
if(KLOV_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(KLOV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

set(KLOV_SOURCE_ROOT ${PROJECT_SOURCE_DIR}/src)

# klov_module(<target> DIR <dir> [SOURCES <files>] [DEPS <targets>])
# Files named *_avx2.cpp are compiled with AVX2 enabled, *_avx512.cpp with AVX-512F, VL and BW
# as well; callers pick them at run time.
function(klov_module target)
  cmake_parse_arguments(M "" "DIR" "SOURCES;DEPS" ${ARGN})
  if(NOT M_SOURCES)
    file(GLOB M_SOURCES CONFIGURE_DEPENDS ${M_DIR}/*.cpp)
  endif()
  list(FILTER M_SOURCES EXCLUDE REGEX "^$")
  set(present)
  foreach(src IN LISTS M_SOURCES)
    if(EXISTS ${src})
      list(APPEND present ${src})
    endif()
  endforeach()
  # A module whose sources are still to come is its headers alone.
  if(NOT present)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${KLOV_SOURCE_ROOT})
    target_link_libraries(${target} INTERFACE ${M_DEPS})
    return()
  endif()
  set(M_SOURCES ${present})
  add_library(${target} STATIC ${M_SOURCES})
  target_include_directories(${target} PUBLIC ${KLOV_SOURCE_ROOT})
  target_compile_options(${target} PRIVATE ${KLOV_WARNINGS})
  target_link_libraries(${target} PUBLIC ${M_DEPS})
  foreach(src IN LISTS M_SOURCES)
    if(src MATCHES "_avx2\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mavx2;-mbmi2")
    elseif(src MATCHES "_avx512\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS
        "-mavx2;-mbmi2;-mavx512f;-mavx512vl;-mavx512bw")
    endif()
  endforeach()
endfunction()

# klov_embed(<target> <symbol> <file>): links the file's bytes into target as
# klov::assets::<symbol> (a std::span<const std::uint8_t>).
function(klov_embed target symbol file)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${out} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
