# Warnings apply to our own targets only; corvalith_warnings(<target>) turns them on.
function(corvalith_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(CORVALITH_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
