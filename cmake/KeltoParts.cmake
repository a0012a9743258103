# kelto_part_of(SRC DEFAULT OUT): the library that a test, benchmark or fuzz
# target made of SRC links. A source that includes a header of the
# launcher's top (launcher/NAME.h) links the lifecycle, which links every
# part; one that includes the headers of one part alone (launcher/PART/...)
# links that part's library alone, so that the linker finds a part that
# reaches into another; otherwise DEFAULT.
function(kelto_part_of src default out)
  file(STRINGS ${src} includes REGEX "^#include \"launcher/")
  set(parts)
  foreach(line IN LISTS includes)
    if(line MATCHES "^#include \"launcher/([a-z_]+)/")
      list(APPEND parts ${CMAKE_MATCH_1})
    else()
      set(${out} kelto_lifecycle PARENT_SCOPE)
      return()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES parts)
  list(LENGTH parts count)
  if(count EQUAL 1 AND TARGET kelto_${parts})
    set(${out} kelto_${parts} PARENT_SCOPE)
  elseif(count GREATER 1)
    set(${out} kelto_lifecycle PARENT_SCOPE)
  else()
    set(${out} ${default} PARENT_SCOPE)
  endif()
endfunction()
