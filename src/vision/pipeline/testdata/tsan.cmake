# ThreadSanitizer for the pipeline's own code and tests only. The whole tree
# cannot run under it: the gallery's target_clones resolvers run before the
# sanitizer starts. Use as a project include of a separate build tree:
#   cmake -S . -B build/tsan -G Ninja -DTAVREL_BENCH=OFF \
#     -DCMAKE_PROJECT_INCLUDE=$PWD/src/vision/pipeline/testdata/tsan.cmake
#   ninja -C build/tsan tavrel_vision_pipeline_test tavrel_vision_pipeline_peer_test
#   build/tsan/src/vision/pipeline/tavrel_vision_pipeline_test
#   build/tsan/src/vision/pipeline/tavrel_vision_pipeline_peer_test --gtest_filter='HDFeedPeer.*'
# (the HD feed's stress on the real decoder is in the peer binary).
function(tavrel_pipeline_tsan)
  foreach(t tavrel_vision_pipeline tavrel_vision_pipeline_test tavrel_vision_pipeline_peer_test)
    target_compile_options(${t} PRIVATE -fsanitize=thread -g)
    target_link_options(${t} PRIVATE -fsanitize=thread)
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tavrel_pipeline_tsan)
