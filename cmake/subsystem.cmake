# isp_subsystem(<name> [DEPS <targets>...])
# The library isp_<name> of a subsystem folder: every .cpp of the calling
# folder, headers included relative to src/, linked to its dependencies (an
# interface library while the folder has no sources yet).
function(isp_subsystem name)
  cmake_parse_arguments(S "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(target isp_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${S_DEPS} isp_common)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${S_DEPS} isp_common)
  endif()
endfunction()
