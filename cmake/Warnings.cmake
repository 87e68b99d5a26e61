# One place for the project's compiler warnings.
function(tq580_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion)
  if(TQ580_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
