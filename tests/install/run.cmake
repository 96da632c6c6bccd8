# Installs the build into a fresh prefix, runs the installed tools, then builds and runs a
# program against the installed package the way a user's project would. Variables:
# BUILD_DIR, WORK_DIR, CONSUMER_DIR, GENERATOR, CXX, LIBDIR, DATADIR, TOOLS (the source's
# tools/), EXAMPLES, VERSION; PYTHON and PYTHON_DIR when the Python package is built.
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
          ${LIBDIR}/cmake/Velk/VelkTargets.cmake include/velk/velk.h ${LIBDIR}/libvelk_api.a)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

run("installed VELKSim --version" ${prefix}/bin/VELKSim --version)
if(NOT out STREQUAL "VELKSim (VELK) ${VERSION}\n")
  message(FATAL_ERROR "VELKSim --version printed: ${out}")
endif()

# Every file of tools/ is installed; each tool runs from the prefix, away from the source
# and without PYTHONPATH, and finds the module it shares with the others.
set(tools ${prefix}/${DATADIR}/velk/tools)
file(GLOB sources LIST_DIRECTORIES false RELATIVE ${TOOLS} ${TOOLS}/*)
foreach(f ${sources})
  if(NOT EXISTS ${tools}/${f})
    message(FATAL_ERROR "not installed: tools/${f}")
  endif()
  if(f MATCHES "[.]py$")
    continue()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=PYTHONPATH ${tools}/${f} --help
                  WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "${f}")
    message(FATAL_ERROR "installed ${f} --help gave status ${rc}:\n${out}\n${err}")
  endif()
endforeach()
file(COPY ${EXAMPLES}/trees.gph DESTINATION ${WORK_DIR})
run("installed split-folds" ${CMAKE_COMMAND} -E env --unset=PYTHONPATH ${tools}/split-folds -o ${WORK_DIR}/folds/t
    ${WORK_DIR}/trees.gph 2)
foreach(f t.1.train.gph t.1.val.gph t.2.train.gph t.2.val.gph)
  if(NOT EXISTS ${WORK_DIR}/folds/${f})
    message(FATAL_ERROR "installed split-folds did not write folds/${f}")
  endif()
endforeach()

run("configuring the consumer" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix})
run("building the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run("running the consumer" ${WORK_DIR}/build/evaluate ${EXAMPLES}/tree.net ${EXAMPLES}/trees.gph)
# The library writes nothing on the program's standard output: the line is all there is.
if(NOT out MATCHES "^cost [0-9.e+-]+\n$")
  message(FATAL_ERROR "the consumer printed: ${out}")
endif()
# The C++ API: a network generated, trained and asked, as the README's first run does.
run("running the API's consumer" ${WORK_DIR}/build/train ${EXAMPLES}/trees.gph)
if(NOT out STREQUAL "33 epochs: Minimum cost reached!\nt01 0.857635 0.13543\n")
  message(FATAL_ERROR "the API's consumer printed: ${out}")
endif()
execute_process(COMMAND ${WORK_DIR}/build/train ${WORK_DIR}/missing.gph RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT err MATCHES "missing.gph")
  message(FATAL_ERROR "the API's consumer on a missing file: status ${rc}, ${err}")
endif()

# The Python package under the prefix: imported from elsewhere, with its directory on the path.
if(PYTHON)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${prefix}/${PYTHON_DIR} ${PYTHON} -c
                  "import velk, velksmiles; print(velk.__file__); print(velk.GraphSet.from_file('${EXAMPLES}/trees.gph'))"
                  WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^${prefix}/${PYTHON_DIR}/velk/__init__.py\nGraphSet\\(24 graphs, 83 nodes\\)\n$")
    message(FATAL_ERROR "import velk from the prefix: status ${rc}:\n${out}\n${err}")
  endif()
endif()
file(REMOVE_RECURSE ${WORK_DIR})
