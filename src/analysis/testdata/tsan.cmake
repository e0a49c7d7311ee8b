# ThreadSanitizer for the analysis package, its tests and the libraries
# whose tasks share its memory (streams and frame hubs, the pipeline, its
# decoders, the model batcher, base): a reference count or atomic publish
# left outside the sanitizer reads as a race. The gallery's target_clones
# resolvers keep the whole tree from running under it. Use as a project
# include of a separate build tree:
#   cmake -S . -B build/tsan-analysis -G Ninja -DTAVREL_BENCH=OFF \
#     -DCMAKE_PROJECT_INCLUDE=$PWD/src/analysis/testdata/tsan.cmake
#   ninja -C build/tsan-analysis tavrel_analysis_test
#   TSAN_OPTIONS=suppressions=$PWD/src/analysis/testdata/tsan.supp \
#     build/tsan-analysis/src/analysis/tavrel_analysis_test
function(tavrel_analysis_tsan)
  foreach(t tavrel_analysis tavrel_analysis_test tavrel_live tavrel_vision_pipeline tavrel_vision_decode
            tavrel_vision_runtime tavrel_base)
    target_compile_options(${t} PRIVATE -fsanitize=thread -g)
    target_link_options(${t} PRIVATE -fsanitize=thread)
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tavrel_analysis_tsan)
