# Warnings are on and kept clean for everything we write.
function(brennamor_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
    -Wno-sign-conversion -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
  if(WIN32)
    # mingw checks format attributes against the Microsoft runtime's printf,
    # while the C++ runtime formats with mingw's C99 one (%zu and all); the
    # Linux build checks the same format strings.
    target_compile_options(${target} PRIVATE -Wno-format)
  endif()
endfunction()

# Adds every sub-folder of the current source folder that has a CMakeLists.txt,
# so that components can be added without editing a shared list.
function(brennamor_add_subfolders)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
