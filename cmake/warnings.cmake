# Warnings for the project's own targets: call lumivar_warnings(target).
function(lumivar_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(LUMIVAR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
