# ThreadSanitizer for the package's own code and tests only. Code with
# target_clones (the kernels of linalg.cpp, the gallery's cosine below) stays
# uninstrumented: its resolvers run before the sanitizer starts. Use as a
# project include of a separate build tree:
#   cmake -S . -B build/tsan -G Ninja -DTAVREL_BENCH=OFF \
#     -DCMAKE_PROJECT_INCLUDE=$PWD/src/vision/xcam/testdata/tsan.cmake
#   ninja -C build/tsan tavrel_vision_xcam_test
#   build/tsan/src/vision/xcam/tavrel_vision_xcam_test --gtest_filter='ResolverTest.*'
function(tavrel_xcam_tsan)
  foreach(t tavrel_vision_xcam tavrel_vision_xcam_test)
    target_compile_options(${t} PRIVATE -fsanitize=thread -g)
    target_link_options(${t} PRIVATE -fsanitize=thread)
  endforeach()
  set_source_files_properties(${CMAKE_SOURCE_DIR}/src/vision/xcam/linalg.cpp TARGET_DIRECTORY tavrel_vision_xcam
                              PROPERTIES COMPILE_OPTIONS -fno-sanitize=thread)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tavrel_xcam_tsan)
