# The layers of the source tree, checked at every build (the target
# kesh_layers): which folder's files may include which internal headers.
#
#   lib/common              common/
#   lib/native              common/ native/
#   lib/twofile             common/ twofile/
#   lib/api                 common/ native/ twofile/ api/
#   textio, probe, import,  no internal header: the public <kesh/*.h> and
#   compat, python/src      their own folder's headers only
#   tools/keshtool          its own headers, and of the library only the
#                           examination module (native/examine.h, with
#                           native/salvage.h) and the
#                           status it reports in (common/status.h)
#
# Tests, benchmarks and fuzz harnesses may reach anything. An include that
# breaks the table stops the build with the file, the line and the rule.
#
# Run as: cmake -DSOURCE_DIR=<tree> -P cmake/check_layers.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_layers: SOURCE_DIR not given")
endif()

set(layer_folders lib/common lib/native lib/twofile lib/api textio probe import compat python/src tools/keshtool)
set(allowed_lib/common "common/")
set(allowed_lib/native "common/;native/")
set(allowed_lib/twofile "common/;twofile/")
set(allowed_lib/api "common/;native/;twofile/;api/")
set(allowed_tools/keshtool "native/examine.h;native/salvage.h;common/status.h")

set(broken "")
foreach(folder ${layer_folders})
  file(GLOB_RECURSE files ${SOURCE_DIR}/${folder}/*.cc ${SOURCE_DIR}/${folder}/*.h)
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
      # A header of the file's own folder (no directory part) is always fine.
      if(NOT header MATCHES "/")
        continue()
      endif()
      set(ok FALSE)
      foreach(prefix ${allowed_${folder}})
        string(LENGTH "${prefix}" n)
        string(SUBSTRING "${header}" 0 ${n} head)
        if(head STREQUAL prefix)
          set(ok TRUE)
        endif()
      endforeach()
      if(NOT ok)
        file(RELATIVE_PATH rel ${SOURCE_DIR} ${f})
        string(APPEND broken "  ${rel}: #include \"${header}\" (${folder} may include: ${allowed_${folder}})\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(broken)
  message(FATAL_ERROR "Includes that cross the layers (cmake/check_layers.cmake):\n${broken}")
endif()
