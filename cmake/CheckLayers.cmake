# Checks that the library's modules include one another in one direction only: every module
# has its place in the order below, and a file may include the headers of its own module and
# of the modules before it, never of one after it. The order is the layering (support, model,
# the command-line helpers, engine, fast engine, training), so an upward include or a circle
# between modules fails the build. The programs come last; the generator may include only the
# result files' module. Run as: cmake -DSOURCE_DIR=<root> -DSTAMP=<file> -P CheckLayers.cmake
cmake_minimum_required(VERSION 3.16)

set(order
  # support
  support outfile threads handler
  # model
  neurons network doag
  # command line, on the model alone, for the programs only
  cli
  # engine
  outputs kmean compute sweep repulsion
  # fast engine
  fast_plan fast fast_cache
  # training
  steprules objective train
  # the C++ API, over the whole library
  api
  # programs
  simulator trainer generator)
set(layer_of_support support)
set(layer_of_outfile support)
set(layer_of_threads support)
set(layer_of_handler support)
set(layer_of_neurons model)
set(layer_of_network model)
set(layer_of_doag model)
set(layer_of_outputs engine)
set(layer_of_kmean engine)
set(layer_of_compute engine)
set(layer_of_sweep engine)
set(layer_of_repulsion engine)
set(layer_of_fast_plan fast)
set(layer_of_fast fast)
set(layer_of_fast_cache fast)
set(layer_of_steprules train)
set(layer_of_objective train)
set(layer_of_train train)
set(layer_of_cli cli)
set(layer_of_api api)

# The module of a file of core/: its name without the extension, except for the pieces of a
# module in files of their own.
function(module_of file out)
  get_filename_component(name ${file} NAME_WE)
  if(name MATCHES "^train_")
    set(name train)
  elseif(name MATCHES "^fast_(avx2|portable|kernels|impl)$")
    set(name fast)
  elseif(name MATCHES "^fast_cache_")
    set(name fast_cache)
  endif()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

file(GLOB core_files ${SOURCE_DIR}/core/*.h ${SOURCE_DIR}/core/*.cpp ${SOURCE_DIR}/core/*.inc)
set(programs simulator trainer generator)
set(files ${core_files})
foreach(p ${programs} api)
  file(GLOB program_files ${SOURCE_DIR}/${p}/*.h ${SOURCE_DIR}/${p}/*.cpp)
  list(APPEND files ${program_files})
endforeach()

set(faults "")
foreach(path ${files})
  file(RELATIVE_PATH file ${SOURCE_DIR} ${path})
  get_filename_component(dir ${path} DIRECTORY)
  get_filename_component(dir ${dir} NAME)
  if(dir STREQUAL "core")
    module_of(${path} from)
  else()
    set(from ${dir})
  endif()
  list(FIND order ${from} from_rank)
  if(from_rank LESS 0)
    list(APPEND faults "${file}: module '${from}' has no place in the layering (cmake/CheckLayers.cmake)")
    continue()
  endif()
  file(STRINGS ${path} includes REGEX "^#include \"")
  foreach(line ${includes})
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
    get_filename_component(header_name ${header} NAME)
    if(NOT dir STREQUAL "core" AND EXISTS ${SOURCE_DIR}/${dir}/${header_name})
      continue()  # a program's own header
    elseif(dir STREQUAL "api" AND EXISTS ${SOURCE_DIR}/generator/${header_name})
      continue()  # the API generates networks with the generator's templates
    elseif(EXISTS ${SOURCE_DIR}/core/${header_name})
      module_of(${header_name} to)
    else()
      list(APPEND faults "${file}: includes \"${header}\", which is no header of the library or of its program")
      continue()
    endif()
    list(FIND order ${to} to_rank)
    set(layer_from "${layer_of_${from}}")
    set(layer_to "${layer_of_${to}}")
    if(from STREQUAL "generator" AND NOT to STREQUAL "outfile")
      list(APPEND faults "${file}: includes ${header_name}; the generator shares only the result files' module (outfile) with the library")
    elseif(layer_to STREQUAL "cli" AND NOT layer_from STREQUAL "cli" AND NOT from IN_LIST programs)
      list(APPEND faults "${file}: includes ${header_name}: the command-line helpers (${to}) are the programs' alone")
    elseif(to_rank GREATER from_rank)
      if(layer_from STREQUAL "")
        set(layer_from program)
      endif()
      list(APPEND faults
        "${file}: includes ${header_name}: module ${from} (${layer_from}) may not include ${to} (${layer_to}), which comes after it")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "The modules include one another against the layering:\n  ${text}")
endif()
if(STAMP)
  file(WRITE ${STAMP} "layering checked\n")
endif()
