# TORBELK_SANITIZE: AddressSanitizer (with its leak checker) and UndefinedBehaviorSanitizer
# on every target: the program, morvex and the tests alike. Any finding ends the process
# (-fno-sanitize-recover), so a test that meets one fails instead of printing a warning.
#
# morvex links its codec libraries statically by default. Those archives are not
# instrumented, but ASan's allocator serves their malloc calls too, so an overrun of a
# buffer we hand them, a double free or a leak of theirs is still caught; only accesses
# made inside the codecs to their own stack and globals go unchecked.
#
# TORBELK_FUZZ (clang only): the same sanitizers plus libFuzzer's coverage
# instrumentation, for the fuzz targets under fuzz/; fuzz/run.sh configures such a build.
option(TORBELK_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TORBELK_TSAN "Build morvex (its core, the binary and its tests) with ThreadSanitizer" OFF)
option(TORBELK_FUZZ "Build the libFuzzer targets under fuzz/ (clang; implies TORBELK_SANITIZE)" OFF)

if(TORBELK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TORBELK_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++)")
  endif()
  set(TORBELK_SANITIZE ON)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(TORBELK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's flow analysis sees through the sanitizers' added checks poorly and then warns
    # of uninitialised values in the standard library (std::function inside std::regex);
    # the normal build keeps the warning.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  # For the tests that must know: a memory ceiling measures the program, not ASan's
  # shadow memory and quarantine.
  add_compile_definitions(TORBELK_SANITIZED=1)
endif()
