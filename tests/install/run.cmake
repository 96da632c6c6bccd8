# Installs the build into a fresh prefix, then builds and runs a program against the
# installed package the way a user's project would. Variables: BUILD_DIR, WORK_DIR,
# CONSUMER_DIR, GENERATOR, CXX, LIBDIR, EXAMPLES, VERSION.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(f bin/VELKSim bin/VELKTrain bin/VELKNetGen include/velk/network.h include/velk/doag.h
          include/velk/compute.h include/velk/train.h ${LIBDIR}/libvelk_support.a ${LIBDIR}/libvelk_model.a
          ${LIBDIR}/libvelk_engine.a ${LIBDIR}/libvelk_fast.a ${LIBDIR}/libvelk_train.a ${LIBDIR}/libvelk_cli.a
          ${LIBDIR}/cmake/Velk/VelkConfig.cmake ${LIBDIR}/cmake/Velk/VelkConfigVersion.cmake
          ${LIBDIR}/cmake/Velk/VelkTargets.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

run("installed VELKSim --version" ${prefix}/bin/VELKSim --version)
if(NOT out STREQUAL "VELKSim (VELK) ${VERSION}\n")
  message(FATAL_ERROR "VELKSim --version printed: ${out}")
endif()

run("configuring the consumer" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix})
run("building the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run("running the consumer" ${WORK_DIR}/build/evaluate ${EXAMPLES}/tree.net ${EXAMPLES}/trees.gph)
# The library writes nothing on the program's standard output: the line is all there is.
if(NOT out MATCHES "^cost [0-9.e+-]+\n$")
  message(FATAL_ERROR "the consumer printed: ${out}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
